/*
 * Builds the chain that leads from a borrowed host archive to an archive place: the raw
 * environment makes a strategy for one place URI, the strategy an accessor factory, that an
 * accessor, and the accessor the place. Each rung hands the archive pointer and its own copy of
 * the URI to the next, so a rung stays usable after the one that made it is gone. The archive is
 * merely passed along until `GetPlace`, where the open mode picks a writing or a reading place.
 */
#include "plugin/foundation/errors/error_site.h"
#include "plugin/items/archive_session_options.h"
#include "plugin/items/item_reader.h"
#include "plugin/places/archive_place_over_archive.h"
#include "plugin/places/place_access.h"
#include "plugin/uri/parsed_uri.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0x91C6E0B38F4A27D5;

class ArchiveBasedPlaceAccessor final : public ArchivePlaceAccessor {
 public:
  ArchiveBasedPlaceAccessor(HostArchive* archive, const std::u16string& place_uri)
      : archive_(archive), place_uri_(place_uri) {}

  // Every place is new, with an existence cache of its own. A session that writes (any mode but
  // reading, the marker bit aside) gets the writing place, which holds the archive for itself.
  std::unique_ptr<ArchivePlace> GetPlace(
      const std::u16string&, std::uint32_t mode, const ArchiveSessionOptions&,
      std::shared_ptr<Canceller>, std::shared_ptr<ArchiveManagement::RealArchiveDeleter>) override {
    // The test is against 0, not a list of known modes, so an unfamiliar number gets the writing
    // place. With the marker bit cleared, 0x80000000 becomes 0 and reads, while 0x80000001 becomes
    // 1 and writes.
    if ((mode & ~kOpenModeMarkerBit) != 0) {
      return CreateWritingArchivePlaceOverArchive(archive_, place_uri_);
    }
    return CreateArchivePlaceOverArchive(archive_, place_uri_);
  }

 private:
  // Not owned: the host archive must outlive this accessor's use, as `GetPlace` passes the bare
  // pointer on.
  HostArchive* archive_;
  std::u16string place_uri_;
};

class ArchiveBasedPlaceAccessorFactory final : public ArchivePlaceAccessorFactory {
 public:
  ArchiveBasedPlaceAccessorFactory(HostArchive* archive, const std::u16string& place_uri)
      : archive_(archive), place_uri_(place_uri) {}

  std::unique_ptr<ArchivePlaceAccessor> CreateAccessor() override {
    return std::make_unique<ArchiveBasedPlaceAccessor>(archive_, place_uri_);
  }

 private:
  HostArchive* archive_;
  std::u16string place_uri_;
};

class ArchiveBasedArchivePlaceStrategy final : public ArchivePlaceAccessStrategy {
 public:
  ArchiveBasedArchivePlaceStrategy(HostArchive* archive, const std::u16string& place_uri,
                                   StorageFactoryMaker make_storage_factory)
      : archive_(archive),
        place_uri_(place_uri),
        make_storage_factory_(std::move(make_storage_factory)) {}

  std::shared_ptr<ArchivePlaceAccessorFactory> GetPlaceAccessorFactory() override {
    return std::make_shared<ArchiveBasedPlaceAccessorFactory>(archive_, place_uri_);
  }
  // The maker runs on this call, not when the strategy is built; an empty one would throw
  // `std::bad_function_call` here. The unique pointer it returns becomes a shared one.
  std::shared_ptr<StorageFactory> GetStorageFactory() override { return make_storage_factory_(); }

 private:
  HostArchive* archive_;
  std::u16string place_uri_;
  StorageFactoryMaker make_storage_factory_;
};

class RawArchiveAccessOverArchive final : public RawArchiveAccessEnvironment {
 public:
  RawArchiveAccessOverArchive(HostArchive* archive, StorageFactoryMaker make_storage_factory)
      : archive_(archive), make_storage_factory_(std::move(make_storage_factory)) {}

  std::unique_ptr<ArchivePlaceAccessStrategy> CreateAccessStrategy(
      const std::u16string& place_uri, const PlaceAccessInfo&) override {
    // The maker is copied, not moved: the environment needs its own again for the next strategy.
    return std::make_unique<ArchiveBasedArchivePlaceStrategy>(archive_, place_uri,
                                                              make_storage_factory_);
  }
  std::unique_ptr<ArchivePlaceAccessStrategy> CreateAccessStrategyForLocation(
      ArchiveLocation& location) override {
    // The location is used during this call alone; the strategy keeps the URI's text, not a
    // reference to it.
    return CreateAccessStrategy(UnparseUri(location.GetParsedUri()), PlaceAccessInfo());
  }
  std::shared_ptr<Backup::BottleneckUpdater> GetBackupApi() override {
    // This throws, so the function needs no return value.
    ThrowOperationNotSupported(TARVO_ERROR_SITE(kSiteConstant));
  }

 private:
  HostArchive* archive_;
  StorageFactoryMaker make_storage_factory_;
};

}  // namespace

std::unique_ptr<RawArchiveAccessEnvironment> CreateRawArchiveAccessOverArchive(
    HostArchive* archive, StorageFactoryMaker make_storage_factory) {
  return std::make_unique<RawArchiveAccessOverArchive>(archive, std::move(make_storage_factory));
}

}  // namespace AppBackup
