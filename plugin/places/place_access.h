// The chain through which a session reaches its archive place: a raw access environment turns a
// place URI into an access strategy; the strategy resolves archive names and hands out a place
// accessor factory and a storage factory; an accessor makes the place. A place access environment
// hands the session its strategy.
//
// Implementations over the host's archive (the host archive borrowed, never owned) and the trivial
// environment that holds two given factories. None locks: built and used by one thread while a
// session opens, then only read; a strategy's names must not be written from two threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "plugin/foundation/threads/canceller.h"
#include "plugin/items/archive_session_options.h"
#include "plugin/items/bottleneck_updater.h"
#include "plugin/items/storage_candidate.h"
#include "plugin/places/archive_place.h"
#include "plugin/places/host_archive.h"
#include "plugin/values/property_map.h"

namespace ArchiveManagement {
class RealArchiveDeleter;
}

namespace AppBackup {

// Archive names recorded under stream names; a stream name without one resolves to itself.
class ArchiveNameResolver {
 public:
  // An empty text is reported as a safe assertion and recorded all the same.
  virtual void RegisterName(const std::u16string& name, const std::u16string& stream_name);
  virtual std::u16string ResolveName(const std::u16string& stream_name);
  virtual ~ArchiveNameResolver() = default;

 private:
  std::map<std::u16string, std::u16string> names_;
};

class ArchivePlaceAccessor {
 public:
  virtual std::unique_ptr<ArchivePlace> GetPlace(
      const std::u16string& archive_name, std::uint32_t open_mode,
      const ArchiveSessionOptions& options, std::shared_ptr<Canceller> canceller,
      std::shared_ptr<ArchiveManagement::RealArchiveDeleter> deleter) = 0;
  virtual ~ArchivePlaceAccessor() = default;
};

class ArchivePlaceAccessorFactory {
 public:
  virtual std::unique_ptr<ArchivePlaceAccessor> CreateAccessor() = 0;
  virtual ~ArchivePlaceAccessorFactory() = default;
};

class ArchivePlaceAccessStrategy : public ArchiveNameResolver {
 public:
  virtual std::shared_ptr<ArchivePlaceAccessorFactory> GetPlaceAccessorFactory() = 0;
  virtual std::shared_ptr<StorageFactory> GetStorageFactory() = 0;
};

class ArchivePlaceAccessEnvironment {
 public:
  virtual std::shared_ptr<ArchivePlaceAccessStrategy> GetAccessStrategy(
      const std::u16string& archive_name, const std::u16string& options_text,
      std::shared_ptr<PropertyMap> options) = 0;
  virtual ~ArchivePlaceAccessEnvironment() = default;
};

class RawArchiveAccessEnvironment {
 public:
  virtual std::unique_ptr<ArchivePlaceAccessStrategy> CreateAccessStrategy(
      const std::u16string& place_uri, const PlaceAccessInfo& access_info) = 0;
  virtual std::unique_ptr<ArchivePlaceAccessStrategy> CreateAccessStrategyForLocation(
      ArchiveLocation& location) = 0;
  // Where the session reports its bottlenecks.
  virtual std::shared_ptr<Backup::BottleneckUpdater> GetBackupApi() = 0;
  virtual ~RawArchiveAccessEnvironment() = default;
};

// Makes a new storage factory for each strategy's `GetStorageFactory`.
using StorageFactoryMaker = std::function<std::unique_ptr<StorageFactory>()>;

// Strategies over `archive` whose every place is a new `ArchivePlaceOverArchive` named by the
// place URI, whatever archive name is asked for. `GetBackupApi` throws 0x15d0016.
std::unique_ptr<RawArchiveAccessEnvironment> CreateRawArchiveAccessOverArchive(
    HostArchive* archive, StorageFactoryMaker make_storage_factory);

// One strategy holding the two factories, handed out for any archive name.
std::shared_ptr<ArchivePlaceAccessEnvironment> CreateTrivialArchivePlaceAccessEnvironment(
    std::shared_ptr<ArchivePlaceAccessorFactory> accessor_factory,
    std::shared_ptr<StorageFactory> storage_factory);

}  // namespace AppBackup
