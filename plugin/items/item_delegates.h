// Forwarding bases of the item layer's decorators: each is itself the interface it wraps and
// forwards every operation, arguments unchanged, to the wrapped object; a decorator derives from
// one and overrides what it changes.
//
// Item reader delegates share what they wrap; data reader and item writer delegates hold it in a
// `PointerVariant` (borrowed, owned or shared); storage delegates share it. No locking is added.
//
//   class CountingReader : public AppBackup::ItemReaderDelegate {  // all but GetRank forward
//     std::uint32_t GetRank() const override;
//   };
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "plugin/foundation/system/pointer_variant.h"
#include "plugin/items/item_reader.h"
#include "plugin/items/item_storage.h"
#include "plugin/items/item_writer.h"

namespace AppBackup {

// A T that shares the T it wraps, keeping its plain pointer beside it for forwarding.
template <class T>
class SharedDelegateBase : public virtual T {
 public:
  // `target_` is read from `wrapped_`, not from the parameter, which has been moved from by then.
  // This relies on `wrapped_` being declared first, since members are initialised in declaration
  // order.
  explicit SharedDelegateBase(std::shared_ptr<T> wrapped)
      : wrapped_(std::move(wrapped)), target_(wrapped_.get()) {}

  // The reference lives as long as the delegate; copy the pointer to keep the wrapped object
  // longer.
  const std::shared_ptr<T>& GetWrapped() const { return wrapped_; }

 protected:
  // Const here covers the delegate, not what it wraps: a const method can still call non-const
  // operations of T. There is no null check, so the delegate must be built with an object.
  T& Target() const { return *target_; }

 private:
  std::shared_ptr<T> wrapped_;
  // Does not own. It stays valid because `wrapped_` is private and this class does not reset it
  // after construction.
  T* target_;
};

// Forwarding goes one way. When the wrapped reader calls one of its own operations, it reaches its
// own version and not an override in the decorator, so a decorator must override each operation
// whose result it wants to change.
class DataReaderDelegate : public DataReader {
 public:
  explicit DataReaderDelegate(PointerVariant<DataReader> wrapped) : wrapped_(std::move(wrapped)) {}

  void GetAttributeRanks(std::vector<std::uint32_t>& ranks) const override {
    wrapped_->GetAttributeRanks(ranks);
  }
  void GetBlobInfos(std::vector<BlockInfo>& infos) const override { wrapped_->GetBlobInfos(infos); }
  void ReadProperties(std::uint32_t rank, PropertyMapHolder& holder) const override {
    wrapped_->ReadProperties(rank, holder);
  }
  std::unique_ptr<InputStream> ReadBlob(std::uint8_t tag) const override {
    return wrapped_->ReadBlob(tag);
  }
  // Asks the wrapped reader, not this object's `GetAttributeRanks`. A decorator that adds or hides
  // ranks there must override this too, or the two answers disagree.
  bool HasAttributes(std::uint32_t rank) const override { return wrapped_->HasAttributes(rank); }

 private:
  PointerVariant<DataReader> wrapped_;
};

// Readers obtained through this one come back undecorated. A decorator meant to cover a whole tree
// has to override both `FindChild` and `GetChildren` and wrap what they return.
class ItemReaderDelegate : public SharedDelegateBase<ItemReader> {
 public:
  explicit ItemReaderDelegate(std::shared_ptr<ItemReader> wrapped)
      : SharedDelegateBase<ItemReader>(std::move(wrapped)) {}
  // The base keeps a shared pointer, so the variant is converted into one and given up by the
  // caller.
  explicit ItemReaderDelegate(PointerVariant<ItemReader> wrapped)
      : SharedDelegateBase<ItemReader>(wrapped.MoveToShared()) {}

  void GetAttributeRanks(std::vector<std::uint32_t>& ranks) const override {
    Target().GetAttributeRanks(ranks);
  }
  void GetBlobInfos(std::vector<BlockInfo>& infos) const override { Target().GetBlobInfos(infos); }
  // The holder goes to the wrapped reader as it is and may come back pointing to a map the storage
  // itself uses. A decorator that adds properties must change a copy, as `MakeWritable` makes.
  void ReadProperties(std::uint32_t rank, PropertyMapHolder& holder) const override {
    Target().ReadProperties(rank, holder);
  }
  std::unique_ptr<InputStream> ReadBlob(std::uint8_t tag) const override {
    return Target().ReadBlob(tag);
  }
  bool HasAttributes(std::uint32_t rank) const override { return Target().HasAttributes(rank); }
  ItemReaderPtr FindChild(const ItemUid& uid) const override { return Target().FindChild(uid); }
  std::unique_ptr<ItemReaderEnumerator> GetChildren() const override {
    return Target().GetChildren();
  }
  std::uint32_t GetRank() const override { return Target().GetRank(); }
  ItemUid GetUid() const override { return Target().GetUid(); }
};

// Writers from `CreateChild` and `CreateReferencedChild` are passed on undecorated, so a change
// made by a decorator applies to this item alone unless it wraps those results as well.
class ItemWriterDelegate : public ItemWriter {
 public:
  explicit ItemWriterDelegate(PointerVariant<ItemWriter> wrapped) : wrapped_(std::move(wrapped)) {}

  void WriteProperties(std::uint32_t rank, PropertyMapHolder properties) override {
    wrapped_->WriteProperties(rank, std::move(properties));
  }
  std::unique_ptr<OutputStream> CreateBlob(const BlobRecord& blob) override {
    return wrapped_->CreateBlob(blob);
  }
  // The record is passed by mutable reference, so whatever the wrapped writer changes in it
  // reaches the caller; an override should hand on the caller's record, not a copy. `AddChild`
  // works the same way.
  void WriteBlob(BlobRecord& blob) override { wrapped_->WriteBlob(blob); }
  std::shared_ptr<PathBuilder> GetPath() const override { return wrapped_->GetPath(); }
  std::unique_ptr<ItemWriter> CreateChild(std::uint32_t rank, const ItemUid& uid) override {
    return wrapped_->CreateChild(rank, uid);
  }
  void AddChildReference(const std::u16string& path) override { wrapped_->AddChildReference(path); }
  std::unique_ptr<ItemWriter> CreateReferencedChild(std::uint32_t rank,
                                                    const ItemUid& uid) override {
    return wrapped_->CreateReferencedChild(rank, uid);
  }
  void RemoveChild(const std::u16string& name) override { wrapped_->RemoveChild(name); }
  void AddChild(ItemRecord& item) override { wrapped_->AddChild(item); }
  // Closing happens on request only: destroying the delegate makes no `Close` call of its own,
  // even when it owns the writer.
  void Close() override { wrapped_->Close(); }

 protected:
  // Gives mutable access from const methods too, and expects a variant that holds a writer.
  ItemWriter& Wrapped() const { return *wrapped_.Get(); }

 private:
  PointerVariant<ItemWriter> wrapped_;
};

// The wrapped storage may have other owners, and calls they make on it directly bypass the
// decorator.
class ItemStorageReaderDelegate : public ItemStorageReader {
 public:
  explicit ItemStorageReaderDelegate(std::shared_ptr<ItemStorageReader> wrapped)
      : wrapped_(std::move(wrapped)) {}

  // The coordinator is moved on and no copy stays here. A decorator that needs it must keep its
  // own pointer before forwarding.
  void SetCoordinator(std::shared_ptr<ItemStorageCoordinator> coordinator) override {
    wrapped_->SetCoordinator(std::move(coordinator));
  }
  bool ContainsChain(std::uint64_t chain) const override { return wrapped_->ContainsChain(chain); }
  ChainMap GetChainsOfVersions(const std::set<std::uint64_t>& versions) const override {
    return wrapped_->GetChainsOfVersions(versions);
  }
  ChainMap GetVersionsOfChains(const ChainMap& chains) const override {
    return wrapped_->GetVersionsOfChains(chains);
  }
  // The root reader is returned as the wrapped storage made it. This is where a decorator puts its
  // own reader around the tree.
  std::unique_ptr<ItemReader> OpenRootReader(std::shared_ptr<LinkResolver> resolver) override {
    return wrapped_->OpenRootReader(std::move(resolver));
  }
  std::unique_ptr<ItemStorageExtension> GetExtension() const override {
    return wrapped_->GetExtension();
  }
  Core::Optional<std::uint32_t> GetArchiveVersion(
      std::shared_ptr<LinkResolver> resolver) const override {
    return wrapped_->GetArchiveVersion(std::move(resolver));
  }
  void CheckItems(const ChainMap& chains, ItemCheckControl& control) override {
    wrapped_->CheckItems(chains, control);
  }
  bool Check(ItemCheckControl& control) override { return wrapped_->Check(control); }
  // The target is used as given: if it is a decorated writer, the wrapped storage writes through
  // that decorator.
  void ReplicateItems(const ChainMap& chains, ItemStorageWriter& target,
                      ItemCheckControl& control) override {
    wrapped_->ReplicateItems(chains, target, control);
  }
  void SetWriteSpeed(std::uint32_t limit) override { wrapped_->SetWriteSpeed(limit); }
  void SetWriteSpeedPercent(std::uint32_t percent) override {
    wrapped_->SetWriteSpeedPercent(percent);
  }
  void Cancel() override { wrapped_->Cancel(); }
  std::shared_ptr<ItemStorageInfo> GetStorageInfo() const override {
    return wrapped_->GetStorageInfo();
  }
  void SetBottleneckUpdater(std::shared_ptr<Backup::BottleneckUpdater> updater) override {
    wrapped_->SetBottleneckUpdater(std::move(updater));
  }

 protected:
  // Hands out the shared pointer, not a plain reference, so a derived class can let objects it
  // creates keep the storage alive.
  const std::shared_ptr<ItemStorageReader>& Wrapped() const { return wrapped_; }

 private:
  std::shared_ptr<ItemStorageReader> wrapped_;
};

// Derives from the plain interface and holds no writer state of its own: coordinator, speed limits
// and open roots are matters of the wrapped writer.
class ItemStorageWriterDelegate : public ItemStorageWriter {
 public:
  explicit ItemStorageWriterDelegate(std::shared_ptr<ItemStorageWriter> wrapped)
      : wrapped_(std::move(wrapped)) {}

  // Unlike the reader's version this returns a value, which may be empty; an override has to pass
  // it on.
  Core::Optional<std::uint64_t> SetCoordinator(
      std::shared_ptr<ItemStorageCoordinator> coordinator) override {
    return wrapped_->SetCoordinator(std::move(coordinator));
  }
  // The root writer comes back undecorated, and so do the children created from it, unless an
  // override wraps it.
  std::unique_ptr<ItemWriter> OpenRoot(PropertyMapHolder root_properties,
                                       std::shared_ptr<LinkResolver> resolver) override {
    return wrapped_->OpenRoot(std::move(root_properties), std::move(resolver));
  }
  void SetWriteSpeed(std::uint32_t limit) override { wrapped_->SetWriteSpeed(limit); }
  void SetWriteSpeedPercent(std::uint32_t percent) override {
    wrapped_->SetWriteSpeedPercent(percent);
  }
  void RemoveItems(const ChainMap& chains, std::shared_ptr<PropertyNameEncoder> encoder) override {
    wrapped_->RemoveItems(chains, std::move(encoder));
  }
  void Save() override { wrapped_->Save(); }
  // Both the flag and the result pass through unchanged, so a caller sees the wrapped writer's own
  // answer.
  bool Close(std::uint8_t flag) override { return wrapped_->Close(flag); }
  void DeleteArchive() override { wrapped_->DeleteArchive(); }
  void SetBottleneckUpdater(std::shared_ptr<Backup::BottleneckUpdater> updater) override {
    wrapped_->SetBottleneckUpdater(std::move(updater));
  }

 protected:
  const std::shared_ptr<ItemStorageWriter>& Wrapped() const { return wrapped_; }

 private:
  std::shared_ptr<ItemStorageWriter> wrapped_;
};

}  // namespace AppBackup
