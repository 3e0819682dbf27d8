// `GenericCache<K, V, Policy>`: a bounded ordered map whose order list decides what a full cache
// drops. `LruPolicy` drops the least recently used entry; `LfuPolicy` the one with the lowest use
// count, among equal counts the one that reached it longest ago. A capacity of 0 never drops.
// No locking: the owner guards a cache.
#pragma once

#include <cstdint>
#include <iterator>
#include <list>
#include <map>
#include <utility>

#include "plugin/foundation/errors/safe_assert.h"

namespace AppBackup {

struct LruPolicy {
  template <class K>
  struct Entry {
    K key;
  };
  template <class K>
  static void Place(std::list<Entry<K>>& order, typename std::list<Entry<K>>::iterator entry) {
    order.splice(order.begin(), order, entry);
  }
  template <class K>
  static void Start(Entry<K>&, std::uint8_t) {}
  template <class K>
  static void Use(Entry<K>&) {}
};

struct LfuPolicy {
  template <class K>
  struct Entry {
    K key;
    std::uint64_t uses = 0;
    std::uint8_t weight = 1;
  };
  // In front of the first entry (from the front) whose count is at most the entry's own: the
  // list stays in descending count, the newest first among equals.
  template <class K>
  static void Place(std::list<Entry<K>>& order, typename std::list<Entry<K>>::iterator entry) {
    auto before = order.begin();
    while (before != order.end() && (before == entry || before->uses > entry->uses)) ++before;
    order.splice(before, order, entry);
  }
  template <class K>
  static void Start(Entry<K>& entry, std::uint8_t weight) {
    if (weight == 0) SafeAssertFailed("weight", __FILE__, __LINE__);
    entry.weight = weight;
    entry.uses = weight;
  }
  template <class K>
  static void Use(Entry<K>& entry) {
    entry.uses += entry.weight;
  }
};

template <class K, class V, class Policy>
class GenericCache {
  using Entry = typename Policy::template Entry<K>;
  using Order = std::list<Entry>;

 public:
  struct Item {
    V value;
    typename Order::iterator position;
  };
  using Items = std::map<K, Item>;

  explicit GenericCache(std::uint32_t capacity) : capacity_(capacity) {}

  // Null when absent; the order is left as it is.
  Item* Find(const K& key) {
    const auto found = items_.find(key);
    return found == items_.end() ? nullptr : &found->second;
  }

  void Touch(Item& item) {
    Policy::Use(*item.position);
    Policy::Place(order_, item.position);
  }

  // Replaces the value of a present key (its weight stays) and touches it; else stores a new
  // entry, dropping the policy's victim from a full cache. Null when nothing could be stored.
  Item* Put(const K& key, V value, std::uint8_t weight = 1) {
    if (Item* item = Find(key)) {
      item->value = std::move(value);
      Touch(*item);
      return item;
    }
    if (capacity_ != 0 && items_.size() >= capacity_) {
      const auto victim = items_.find(order_.back().key);
      if (victim == items_.end()) {
        SafeAssertFailed("iterToRemove != itemsEnd", __FILE__, __LINE__);
      } else {
        items_.erase(victim);
        order_.pop_back();
      }
      if (items_.size() >= capacity_) return nullptr;
    }
    order_.push_front(Entry{key});
    Policy::Start(order_.front(), weight);
    Policy::Place(order_, order_.begin());
    return &items_.insert_or_assign(key, Item{std::move(value), order_.begin()}).first->second;
  }

  void Clear() {
    items_.clear();
    order_.clear();
  }

  std::size_t Size() const { return items_.size(); }
  // Keys from the front of the order list, for tests and traces.
  template <class Out>
  void OrderedKeys(Out out) const {
    for (const Entry& entry : order_) *out++ = entry.key;
  }

 private:
  std::uint32_t capacity_;
  Items items_;
  Order order_;
};

}  // namespace AppBackup
