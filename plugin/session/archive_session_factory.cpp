#include "plugin/session/archive_session_factory.h"

#include <utility>

#include "plugin/bridge/active_session.h"
#include "plugin/bridge/local_session_bridge.h"
#include "plugin/client/simple_archive_session.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/session/standard_storage_factory.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0x71C4D09B2E5A3F86;

// The storages a session over the host's archive may open. The archive replaces only the ranked
// storage's databases, whole, at a commit; Archive2 changes its data and metadata files in place,
// which a kill, a full disk or a power loss would leave half written with every earlier backup in
// them. So Archive2 is read there as before and refused for writing before it writes anything.
ArchiveStorageOpeners HostArchiveStorageOpeners() {
  ArchiveStorageOpeners openers = DefaultArchiveStorageOpeners();
  openers.archive2 = [read = std::move(openers.archive2)](
                         const std::u16string& name, const std::shared_ptr<ArchivePlace>& place,
                         std::int32_t mode, const ArchiveSessionOptions& options) {
    if (ModeNumber(static_cast<std::uint32_t>(mode)) != 0) {
      throw InitErrorWithMessage(TARVO_ERROR_SITE_AT(kSiteConstant, "OpenArchive2Storage", 0),
                                 kArchive2NotWritableErrorCode,
                                 GetMessageText(kMsgArchive2NotWritableInHostArchive));
    }
    return read(name, place, mode, options);
  };
  return openers;
}

class DefaultArchiveSessionOpener final : public ArchiveSessionOpener {
 public:
  DefaultArchiveSessionOpener(std::shared_ptr<void> generator,
                              std::shared_ptr<RawArchiveAccessEnvironment> raw_access,
                              std::u16string place_uri, std::u16string archive_name,
                              std::u16string stream_name, PlaceAccessInfo access_info,
                              ArchiveSessionOptions options, bool carried_flag,
                              std::shared_ptr<Canceller> canceller)
      : generator_(std::move(generator)),
        raw_access_(std::move(raw_access)),
        place_uri_(std::move(place_uri)),
        archive_name_(std::move(archive_name)),
        stream_name_(std::move(stream_name)),
        access_info_(std::move(access_info)),
        options_(std::move(options)),
        canceller_(std::move(canceller)),
        carried_flag_(carried_flag) {}

  std::shared_ptr<ArchiveSession> OpenArchiveSession(std::int32_t mode) override {
    std::unique_ptr<ArchivePlaceAccessStrategy> strategy =
        raw_access_->CreateAccessStrategy(place_uri_, access_info_);
    strategy->RegisterName(archive_name_, stream_name_);
    // The opener's own raw access stays with the opener: the bridge reports no bottlenecks.
    return OpenLocalArchiveSession(strategy->GetPlaceAccessorFactory(),
                                   strategy->GetStorageFactory(), stream_name_, mode, options_,
                                   canceller_, nullptr);
  }
  std::u16string GetArchivePlaceUri() override { return place_uri_; }
  std::u16string GetArchiveName() override { return archive_name_; }
  std::u16string GetArchiveStreamName() override { return stream_name_; }
  PlaceAccessInfo GetPlaceAccessInfo() override { return access_info_; }
  const ArchiveSessionOptions& GetSessionOptions() override { return options_; }

 private:
  const std::shared_ptr<void> generator_;  // carried for the caller, never called
  const std::shared_ptr<RawArchiveAccessEnvironment> raw_access_;
  const std::u16string place_uri_;
  const std::u16string archive_name_;
  const std::u16string stream_name_;
  const PlaceAccessInfo access_info_;
  const ArchiveSessionOptions options_;
  const std::shared_ptr<Canceller> canceller_;
  [[maybe_unused]] const bool carried_flag_;  // carried for the caller, never read
};

class ArchiveSessionFactoryImpl final : public ArchiveSessionFactory {
 public:
  ArchiveSessionFactoryImpl(std::shared_ptr<void> generator, HostArchive* archive,
                            std::u16string name)
      : generator_(std::move(generator)), archive_(archive), name_(std::move(name)) {}

  std::shared_ptr<ArchiveSessionOpener> CreateSessionOpener(
      const ArchiveSessionOptions& options) override {
    std::shared_ptr<Canceller> canceller = CreateStandardCanceller();
    std::shared_ptr<RawArchiveAccessEnvironment> raw_access = CreateRawArchiveAccessOverArchive(
        archive_, [] { return CreateStandardStorageFactory(HostArchiveStorageOpeners()); });
    return CreateDefaultArchiveSessionOpener(generator_, std::move(raw_access), name_, name_, name_,
                                             PlaceAccessInfo{}, options, false,
                                             std::move(canceller));
  }

 private:
  const std::shared_ptr<void> generator_;
  HostArchive* const archive_;
  const std::u16string name_;
};

}  // namespace

std::shared_ptr<ArchiveSessionFactory> CreateArchiveSessionFactory(std::shared_ptr<void> generator,
                                                                   HostArchive* archive,
                                                                   const std::u16string& name) {
  return std::make_shared<ArchiveSessionFactoryImpl>(std::move(generator), archive, name);
}

std::unique_ptr<ArchiveSessionOpener> CreateDefaultArchiveSessionOpener(
    std::shared_ptr<void> generator, std::shared_ptr<RawArchiveAccessEnvironment> raw_access,
    const std::u16string& place_uri, const std::u16string& archive_name,
    const std::u16string& stream_name, const PlaceAccessInfo& access_info,
    const ArchiveSessionOptions& options, bool carried_flag, std::shared_ptr<Canceller> canceller) {
  if (place_uri.empty() || stream_name.empty()) {
    ThrowExpressionError(TARVO_ERROR_SITE_AT(kSiteConstant, "DefaultArchiveSessionOpener", 0),
                         "!ArchivePlaceUri.empty() && !ArchiveStreamName.empty()");
  }
  return std::make_unique<DefaultArchiveSessionOpener>(
      std::move(generator), std::move(raw_access), place_uri, archive_name, stream_name,
      access_info, options, carried_flag, std::move(canceller));
}

std::unique_ptr<ArchiveSession> OpenLocalArchiveSession(
    std::shared_ptr<ArchivePlaceAccessorFactory> accessor_factory,
    std::shared_ptr<StorageFactory> storage_factory, const std::u16string& stream_name,
    std::int32_t mode, const ArchiveSessionOptions& options, std::shared_ptr<Canceller> canceller,
    std::shared_ptr<RawArchiveAccessEnvironment> raw_access) {
  std::shared_ptr<ArchiveSessionBridge> bridge =
      CreateLocalArchiveSessionBridge(CreateTrivialArchivePlaceAccessEnvironment(
                                          std::move(accessor_factory), std::move(storage_factory)),
                                      std::move(raw_access));
  return CreateSimpleArchiveSession(std::move(bridge), stream_name,
                                    static_cast<std::uint32_t>(mode), options,
                                    std::move(canceller));
}

}  // namespace AppBackup
