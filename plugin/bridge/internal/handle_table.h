// A table from the client's 64-bit handles to what a write session keeps open under them: one flat
// array probed linearly. Handles come from one counter per session and are never reused, so the
// live ones are few and close together; a node map paid a node and a rebalancing for each item
// that lives a few operations. Not thread-safe: the session's tables lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace AppBackup::Detail {

template <class Value>
class HandleTable {
 public:
  struct Entry {
    std::uint64_t handle = 0;
    bool used = false;
    Value value{};  // empty while the slot is free
  };

  // The entry under `handle`, or null. Valid until the next change of the table.
  Entry* Find(std::uint64_t handle) {
    if (count_ == 0) return nullptr;
    for (std::size_t i = Home(handle);; i = Next(i)) {
      Entry& entry = slots_[i];
      if (!entry.used) return nullptr;
      if (entry.handle == handle) return &entry;
    }
  }

  bool Contains(std::uint64_t handle) { return Find(handle) != nullptr; }

  // Enters `value` under `handle`; a value already there is replaced and released. Allocates
  // nothing after `MakeRoomForOneMore`, unless another entry was added since.
  void Assign(std::uint64_t handle, Value value) {
    MakeRoomForOneMore();
    std::size_t i = Home(handle);
    for (; slots_[i].used; i = Next(i)) {
      if (slots_[i].handle == handle) {
        slots_[i].value = std::move(value);
        return;
      }
    }
    slots_[i].handle = handle;
    slots_[i].used = true;
    slots_[i].value = std::move(value);
    ++count_;
  }

  // Removes `entry`, releasing its value. Entries further along its probe run move back into the
  // gap, so that no search stops early at it.
  void Erase(Entry* entry) {
    std::size_t hole = static_cast<std::size_t>(entry - slots_.data());
    for (std::size_t i = Next(hole); slots_[i].used; i = Next(i)) {
      const std::size_t home = Home(slots_[i].handle);
      // It may fill the hole when the hole lies between its home and where it stands.
      if (((i - home) & Mask()) >= ((i - hole) & Mask())) {
        slots_[hole].handle = slots_[i].handle;
        slots_[hole].value = std::move(slots_[i].value);
        hole = i;
      }
    }
    slots_[hole].used = false;
    slots_[hole].value = Value{};
    --count_;
  }

  void MakeRoomForOneMore() {
    if ((count_ + 1) * 2 > slots_.size()) Grow();
  }

  std::size_t Size() const { return count_; }
  bool Empty() const { return count_ == 0; }

  // Releases every value; the slots stay for the next entries.
  void Clear() {
    for (Entry& entry : slots_) entry = Entry{};
    count_ = 0;
  }

 private:
  static constexpr std::size_t kFirstSlots = 16;

  std::size_t Mask() const { return slots_.size() - 1; }
  std::size_t Next(std::size_t i) const { return (i + 1) & Mask(); }
  // Fibonacci hashing: consecutive handles land far apart.
  std::size_t Home(std::uint64_t handle) const {
    return static_cast<std::size_t>((handle * 0x9E3779B97F4A7C15u) >> shift_);
  }

  void Grow() {
    std::vector<Entry> old = std::move(slots_);
    const std::size_t size = old.empty() ? kFirstSlots : old.size() * 2;
    slots_ = std::vector<Entry>(size);
    shift_ = 64;
    for (std::size_t s = size; s > 1; s >>= 1) --shift_;
    count_ = 0;
    for (Entry& entry : old) {
      if (entry.used) Assign(entry.handle, std::move(entry.value));
    }
  }

  std::vector<Entry> slots_;  // a power of two in size, at most half used
  std::size_t count_ = 0;
  int shift_ = 64;  // 64 - log2 of the slot count
};

}  // namespace AppBackup::Detail
