// The place-access tower: how a session gets from the host's archive to the place its storages
// live in. The interfaces below are rungs of one chain, in the order a session climbs it:
//
//   ArchiveSessionFactory (plugin/session)       the host's archive and a storage factory maker
//     -> RawArchiveAccessEnvironment             CreateRawArchiveAccessOverArchive
//     -> ArchivePlaceAccessStrategy              CreateAccessStrategy(place URI): the archive
//                                                names, an accessor factory, a storage factory
//     -> ArchivePlaceAccessEnvironment           the strategy for the bridge
//                                                (CreateTrivialArchivePlaceAccessEnvironment)
//     -> ArchivePlaceAccessorFactory::CreateAccessor
//     -> ArchivePlaceAccessor::GetPlace          the place over the host's archive: writing for any
//                                                mode number but 0, reading otherwise
//
// Tests replace a rung where the chain is open: an accessor factory of their own (a memory place,
// one that fails on cue) under the trivial environment, or a storage factory of stand-ins. The
// archive-based rungs are in place_access_over_archive.cpp, the trivial environment and the name
// resolver in trivial_place_access.cpp.
//
//   auto raw = CreateRawArchiveAccessOverArchive(
//       archive, [] { return CreateStandardStorageFactory(); });
//   auto strategy = raw->CreateAccessStrategy(u"qorv://h/archive", PlaceAccessInfo{});
//   strategy->RegisterName(u"archive", u"stream");
//   auto environment = CreateTrivialArchivePlaceAccessEnvironment(
//       strategy->GetPlaceAccessorFactory(), strategy->GetStorageFactory());
//   auto place = environment->GetAccessStrategy(u"archive", u"", nullptr)
//                    ->GetPlaceAccessorFactory()->CreateAccessor()
//                    ->GetPlace(u"archive", mode, options, canceller, nullptr);
//
// The host archive is borrowed, never owned. None locks: built and used by one thread while a
// session opens, then only read; a strategy's names must not be written from two threads at once.
// Errors are thrown as `Common::Error`.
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
