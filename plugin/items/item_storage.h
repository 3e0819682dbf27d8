// `AppBackup::ItemStorageReader` and `AppBackup::ItemStorageWriter`: one item storage of an archive
// session, as the session bridge opens it; `BaseItemStorageReader` and `BaseItemStorageWriter`
// keep the session's coordinator and supply the defaults the storages share.
//
// Storage readers and writers are shared; root readers and writers they make are owned by the
// caller. Failures are thrown `Common::Error`s.
//
//   // One backup written and read back, as the bridge drives a storage a factory opened
//   // (`StorageFactory::CreateStorages` over a place, archive_place.h):
//   candidate.Writer->SetCoordinator(coordinator);
//   std::unique_ptr<ItemWriter> root = candidate.Writer->OpenRoot(root_properties, resolver);
//   ...                                 // the tree, as item_writer.h shows; then root->Close()
//   candidate.Writer->Save();           // the backup is complete
//   candidate.Writer->Close(0);         // the storage's own records; the place commits after
//   candidate.Reader->SetCoordinator(coordinator);  // a reading session's: item_reader.h
//   std::unique_ptr<ItemReader> back = candidate.Reader->OpenRootReader(resolver);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>

#include "plugin/foundation/errors/optional.h"
#include "plugin/items/item_reader.h"
#include "plugin/items/item_writer.h"
#include "plugin/values/property_map.h"

namespace Backup {
class BottleneckUpdater;
}  // namespace Backup

namespace AppBackup {

class ItemStorageCoordinator;
class ItemStorageWriter;
class LinkResolver;
class PropertyNameEncoder;
// What a storage might offer beyond the interface; no storage offers anything yet.
class ItemStorageExtension {
 public:
  virtual ~ItemStorageExtension() = default;
};
// A storage's description for the session's callers; no storage describes itself yet.
class ItemStorageInfo {
 public:
  virtual ~ItemStorageInfo() = default;
};
// Passed through the checks untouched; every storage refuses them.
class ItemCheckControl;

// Versions by the chain that holds them; chains are deleted whole.
using ChainMap = std::map<std::uint64_t, std::set<std::uint64_t>>;

inline constexpr std::uint32_t kStorageCoordinatorMissingErrorCode = 0x15d001f;

class ItemStorageReader {
 public:
  virtual void SetCoordinator(std::shared_ptr<ItemStorageCoordinator> coordinator) = 0;
  // Held and not marked corrupted.
  virtual bool ContainsChain(std::uint64_t chain) const = 0;
  virtual ChainMap GetChainsOfVersions(const std::set<std::uint64_t>& versions) const = 0;
  virtual ChainMap GetVersionsOfChains(const ChainMap& chains) const = 0;
  // Null when the storage holds no root.
  virtual std::unique_ptr<ItemReader> OpenRootReader(std::shared_ptr<LinkResolver> resolver) = 0;
  virtual std::unique_ptr<ItemStorageExtension> GetExtension() const = 0;
  virtual Core::Optional<std::uint32_t> GetArchiveVersion(
      std::shared_ptr<LinkResolver> resolver) const = 0;
  virtual void CheckItems(const ChainMap& chains, ItemCheckControl& control) = 0;
  virtual bool Check(ItemCheckControl& control) = 0;
  virtual void ReplicateItems(const ChainMap& chains, ItemStorageWriter& target,
                              ItemCheckControl& control) = 0;
  virtual void SetWriteSpeed(std::uint32_t limit) = 0;
  virtual void SetWriteSpeedPercent(std::uint32_t percent) = 0;
  virtual void Cancel() = 0;
  virtual std::shared_ptr<ItemStorageInfo> GetStorageInfo() const = 0;
  virtual void SetBottleneckUpdater(std::shared_ptr<Backup::BottleneckUpdater> updater) = 0;
  virtual ~ItemStorageReader() = default;
};

class ItemStorageWriter {
 public:
  // A storage may answer a number of its own; the session keeps the largest.
  virtual Core::Optional<std::uint64_t> SetCoordinator(
      std::shared_ptr<ItemStorageCoordinator> coordinator) = 0;
  // Begins a new backup and returns its root writer.
  virtual std::unique_ptr<ItemWriter> OpenRoot(PropertyMapHolder root_properties,
                                               std::shared_ptr<LinkResolver> resolver) = 0;
  virtual void SetWriteSpeed(std::uint32_t limit) = 0;
  virtual void SetWriteSpeedPercent(std::uint32_t percent) = 0;
  virtual void RemoveItems(const ChainMap& chains,
                           std::shared_ptr<PropertyNameEncoder> encoder) = 0;
  // Completes the backup written through the root writer.
  virtual void Save() = 0;
  // The flag passes through every decorator; no storage reads it.
  virtual bool Close(std::uint8_t flag) = 0;
  virtual void DeleteArchive() = 0;
  virtual void SetBottleneckUpdater(std::shared_ptr<Backup::BottleneckUpdater> updater) = 0;
  virtual ~ItemStorageWriter() = default;
};

// Keeps the coordinator; answers no extension, no archive version, no storage information, and
// ignores speed limits and the bottleneck reporter.
class BaseItemStorageReader : public ItemStorageReader {
 public:
  void SetCoordinator(std::shared_ptr<ItemStorageCoordinator> coordinator) override;
  std::unique_ptr<ItemStorageExtension> GetExtension() const override;
  Core::Optional<std::uint32_t> GetArchiveVersion(
      std::shared_ptr<LinkResolver> resolver) const override;
  void SetWriteSpeed(std::uint32_t limit) override;
  void SetWriteSpeedPercent(std::uint32_t percent) override;
  std::shared_ptr<ItemStorageInfo> GetStorageInfo() const override;
  void SetBottleneckUpdater(std::shared_ptr<Backup::BottleneckUpdater> updater) override;

 protected:
  const std::shared_ptr<ItemStorageCoordinator>& GetCoordinator() const { return coordinator_; }

 private:
  std::shared_ptr<ItemStorageCoordinator> coordinator_;
};

// Keeps the coordinator and answers no number of its own; ignores speed limits and the bottleneck
// reporter; refuses DeleteArchive with 0x15d0016.
class BaseItemStorageWriter : public ItemStorageWriter {
 public:
  Core::Optional<std::uint64_t> SetCoordinator(
      std::shared_ptr<ItemStorageCoordinator> coordinator) override;
  void SetWriteSpeed(std::uint32_t limit) override;
  void SetWriteSpeedPercent(std::uint32_t percent) override;
  void DeleteArchive() override;
  void SetBottleneckUpdater(std::shared_ptr<Backup::BottleneckUpdater> updater) override;

  // The stored coordinator; raises 0x15d001f ("StoragesCoordinator") when none was set.
  const std::shared_ptr<ItemStorageCoordinator>& GetCoordinator() const;

 private:
  std::shared_ptr<ItemStorageCoordinator> coordinator_;
};

}  // namespace AppBackup
