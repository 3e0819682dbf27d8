/*
 * Puts memory in front of item readers and storage readers, so that repeated questions do not
 * reach the wrapped object. An item reader sets up one lazy generator per value when it is built;
 * the first request runs it against the wrapped reader and later ones copy the result. The storage
 * reader keeps the archive version and wraps the root it opens, and that root wraps its children
 * in turn, so caching spreads down the tree as it is walked. The caches of one item reader share a
 * single lock.
 */
#include "plugin/items/caching_readers.h"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "plugin/items/empty_enumerator.h"
#include "plugin/items/lazy_values.h"
#include "plugin/items/transforming_enumerators.h"

namespace AppBackup {
namespace {

// Ranks above this are asked of the wrapped reader every time.
constexpr std::uint32_t kLargestCachedRank = 255;

// The generator computes on first use and the outer layer guards it with a lock it holds only by
// raw pointer, so the owner of the lock has to outlive it.
template <class T>
using Cached = ThreadSafeValueGenerator<LazyValueGenerator<T>, SpinLock*>;

using PropertiesRegistry =
    Detail::ThreadSafeValueRegistry<std::uint32_t, PropertyMapHolder, SpinLock*>;
using PropertiesFactory =
    Detail::CachingFactory<std::uint32_t, PropertyMapHolder,
                           std::function<PropertyMapHolder(const std::uint32_t&)>>;

// The compute functions capture `this`, so an object must stay at its address once constructed;
// the creators in this code build it in place with `make_shared` or as a base of such an object.
class CachingItemReader : public ItemReaderDelegate {
 public:
  CachingItemReader(ItemReaderPtr wrapped, std::shared_ptr<SpinLock> lock)
      : ItemReaderDelegate(std::move(wrapped)),
        lock_(std::move(lock)),
        ranks_(Make<std::vector<std::uint32_t>>([this] {
          std::vector<std::uint32_t> ranks;
          Target().GetAttributeRanks(ranks);
          return ranks;
        })),
        blobs_(Make<std::vector<BlockInfo>>([this] {
          std::vector<BlockInfo> infos;
          Target().GetBlobInfos(infos);
          return infos;
        })),
        properties_(lock_.get(),
                    PointerVariant<ValueRegistry<std::uint32_t, PropertyMapHolder>>::Owned(
                        std::make_unique<PropertiesFactory>([this](const std::uint32_t& rank) {
                          PropertyMapHolder holder;
                          Target().ReadProperties(rank, holder);
                          return holder;
                        }))),
        rank_(Make<std::uint32_t>([this] { return Target().GetRank(); })),
        uid_(Make<ItemUid>([this] { return Target().GetUid(); })) {}

  void GetAttributeRanks(std::vector<std::uint32_t>& ranks) const override {
    std::vector<std::uint32_t> cached;
    ranks_.GetValue(cached);
    ranks = std::move(cached);
  }

  void GetBlobInfos(std::vector<BlockInfo>& infos) const override {
    std::vector<BlockInfo> cached;
    blobs_.GetValue(cached);
    infos = std::move(cached);
  }

  void ReadProperties(std::uint32_t rank, PropertyMapHolder& holder) const override {
    // The registry's map is shared with the cache, so its content is copied out. A holder that
    // already has a map is overwritten in place, dropping its old entries; an empty holder gets a
    // new map.
    const PropertyMapHolder cached = properties_.GetValue(rank);
    if (holder != nullptr) {
      *holder = *cached;
    } else {
      holder = std::make_shared<PropertyMap>(*cached);
    }
  }

  bool HasAttributes(std::uint32_t rank) const override {
    // Ranks up to 255 are looked up in the cached list, so asking about many of them costs one
    // call to the wrapped reader. Rank 256 goes straight through.
    if (rank > kLargestCachedRank) return Target().HasAttributes(rank);
    std::vector<std::uint32_t> ranks;
    ranks_.GetValue(ranks);
    return std::find(ranks.begin(), ranks.end(), rank) != ranks.end();
  }

  std::uint32_t GetRank() const override {
    std::uint32_t rank = 0;
    rank_.GetValue(rank);
    return rank;
  }

  ItemUid GetUid() const override {
    ItemUid uid;
    uid_.GetValue(uid);
    return uid;
  }

 private:
  // Runs while the constructor is still initializing members, so `lock_` must already be set when
  // it is called.
  template <class T, class F>
  Cached<T> Make(F compute) {
    return Cached<T>(lock_.get(),
                     std::make_unique<LazyValueGenerator<T>>(std::function<T()>(compute)));
  }

  // Stays the first member: the ones below take its raw pointer during construction, and since
  // members are destroyed in reverse order the lock also outlives them.
  std::shared_ptr<SpinLock> lock_;
  mutable Cached<std::vector<std::uint32_t>> ranks_;
  mutable Cached<std::vector<BlockInfo>> blobs_;
  mutable PropertiesRegistry properties_;
  mutable Cached<std::uint32_t> rank_;
  mutable Cached<ItemUid> uid_;
};

// A caching reader with a lock of its own that caches every child it hands out too.
class RecursiveCachingItemReader : public CachingItemReader {
 public:
  explicit RecursiveCachingItemReader(ItemReaderPtr wrapped)
      : CachingItemReader(std::move(wrapped), std::make_shared<SpinLock>()) {}

  // Each call builds a new wrapper with empty caches, so finding the same child twice gives two
  // readers that share nothing. Callers keep the reader to profit from its cache.
  ItemReaderPtr FindChild(const ItemUid& uid) const override {
    return Wrap()(Target().FindChild(uid));
  }

  std::unique_ptr<ItemReaderEnumerator> GetChildren() const override {
    using Wrapping = Detail::UnaryTransformingDataEnumerator<ItemReaderPtr, ItemReaderPtr, Wrap>;
    std::unique_ptr<ItemReaderEnumerator> children = Target().GetChildren();
    // A missing enumerator becomes an empty one, so callers can ask `IsValid` without a null
    // check.
    if (children == nullptr) {
      children = std::make_unique<Detail::EmptyDataEnumerator<ItemReaderPtr>>();
    }
    return std::make_unique<Wrapping>(
        Detail::EnumeratorHolder<ItemReaderPtr>::Owned(std::move(children)), Wrap());
  }

 private:
  struct Wrap {
    ItemReaderPtr operator()(const ItemReaderPtr& child) const {
      // Null means that there is no such child and has to stay null; a wrapper around it would
      // look like a child that was found.
      if (child == nullptr) return nullptr;
      return std::make_shared<RecursiveCachingItemReader>(child);
    }
  };
};

class CachingItemStorageReader : public ItemStorageReaderDelegate {
 public:
  explicit CachingItemStorageReader(std::shared_ptr<ItemStorageReader> storage)
      : ItemStorageReaderDelegate(storage), storage_(std::move(storage)) {}

  std::unique_ptr<ItemReader> OpenRootReader(std::shared_ptr<LinkResolver> resolver) override {
    std::unique_ptr<ItemReader> root = storage_->OpenRootReader(std::move(resolver));
    // Checked before wrapping, so that callers can still tell a storage without a root by the null
    // result.
    if (root == nullptr) return nullptr;
    return std::make_unique<RecursiveCachingItemReader>(ItemReaderPtr(std::move(root)));
  }

  Core::Optional<std::uint32_t> GetArchiveVersion(
      std::shared_ptr<LinkResolver> resolver) const override {
    std::lock_guard guard(lock_);
    // Assigned only after the call returns, so a throw leaves it empty and the next call asks
    // again. The lock covers both the test and the call, which keeps two threads from asking at
    // once.
    if (version_.IsEmpty()) version_ = storage_->GetArchiveVersion(std::move(resolver));
    return version_.Get();
  }

 private:
  std::shared_ptr<ItemStorageReader> storage_;
  mutable SpinLock lock_;
  // The outer optional tells whether the storage was asked, the inner one what it answered. A
  // storage without a version thus leaves a filled outer and an empty inner value and is not asked
  // again.
  mutable Core::Optional<Core::Optional<std::uint32_t>> version_;
};

}  // namespace

std::shared_ptr<ItemStorageReader> CreateCachingItemStorageReader(
    std::shared_ptr<ItemStorageReader> storage) {
  return std::make_shared<CachingItemStorageReader>(std::move(storage));
}

std::shared_ptr<ItemReader> CreateCachingItemReader(ItemReaderPtr reader,
                                                    std::shared_ptr<SpinLock> lock) {
  return std::make_shared<CachingItemReader>(std::move(reader), std::move(lock));
}

}  // namespace AppBackup
