#include "plugin/session/standard_storage_factory.h"

#include <utility>
#include <vector>

#include "plugin/file/paths/location_uri.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/trace.h"
#include "plugin/places/archive_place.h"
#include "plugin/storage/archive2/storage_opening.h"
#include "plugin/storage/chains/chain_registries.h"
#include "plugin/storage/incremental/bunch.h"
#include "plugin/storage/incremental/last_chain_finder.h"
#include "plugin/storage/incremental/metadata.h"
#include "plugin/storage/incremental/storage_reader.h"
#include "plugin/storage/ranked/ranked_storage_opening.h"
#include "plugin/storage/ranked/storage_version.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0x3C8E51B0F6A2D947;
constexpr std::int32_t kWarningLevel = 3;

StorageCandidate NamedEmptyCandidate(const char16_t* name) {
  StorageCandidate candidate;
  candidate.Name = name;
  return candidate;
}

class StandardStorageFactory final : public StorageFactory {
 public:
  explicit StandardStorageFactory(ArchiveStorageOpeners openers) : openers_(std::move(openers)) {}

  std::vector<StorageCandidate> CreateStorages(std::shared_ptr<ArchivePlace> place,
                                               const std::u16string& archive_name,
                                               std::uint32_t open_mode,
                                               const ArchiveSessionOptions& options) override {
    const auto mode = static_cast<std::int32_t>(open_mode);
    std::vector<StorageCandidate> candidates;
    if (options.Archive3) {
      candidates.push_back(openers_.archive3(archive_name, place, mode, options));
    } else if (mode < 0 || IsVelmoraCloudUri(place->GetUri())) {
      candidates.push_back(openers_.archive2(archive_name, place, mode, options));
    } else {
      candidates.push_back(OpenSqliteRankedStorage(place, mode, options));
      candidates.push_back(OpenIncrementalStorage(place, mode, options));
    }
    return candidates;
  }

 private:
  const ArchiveStorageOpeners openers_;
};

}  // namespace

ArchiveStorageOpeners DefaultArchiveStorageOpeners() {
  ArchiveStorageOpeners openers;
  openers.archive2 = [](const std::u16string& name, const std::shared_ptr<ArchivePlace>& place,
                        std::int32_t mode, const ArchiveSessionOptions& options) {
    return Archive2::OpenArchive2Storage(name, place, static_cast<std::uint32_t>(mode), options);
  };
  openers.archive3 = [](const std::u16string&, const std::shared_ptr<ArchivePlace>&, std::int32_t,
                        const ArchiveSessionOptions&) -> StorageCandidate {
    throw InitErrorWithMessage(TARVO_ERROR_SITE_AT(kSiteConstant, "OpenArchive3Storage", 0),
                               kArchive3NotAvailableErrorCode,
                               GetMessageText(kMsgArchive3NotAvailable));
  };
  return openers;
}

std::unique_ptr<StorageFactory> CreateStandardStorageFactory(ArchiveStorageOpeners openers) {
  return std::make_unique<StandardStorageFactory>(std::move(openers));
}

StorageCandidate OpenIncrementalStorage(const std::shared_ptr<ArchivePlace>& place, std::int32_t,
                                        const ArchiveSessionOptions& options) {
  IncrementalStorageVersion version(place);
  if (!version.IsCompatible()) {
    TraceError(kWarningLevel,
               CreateIncompatibleStorageVersionError(TARVO_ERROR_SITE(kSiteConstant), version));
    return NamedEmptyCandidate(u"Incremental");
  }
  const std::u16string password = options.Password.HasValue() ? options.Password.Get() : u"";
  auto cache = Incremental::CreateBunchCache(place, password);
  Core::Optional<std::uint64_t> last_intact;
  Core::Optional<std::uint64_t> last;
  ValidateStorageChains(Incremental::IncrementalLastChainFinder(), place, last_intact, last);
  if (last_intact.IsEmpty()) return NamedEmptyCandidate(u"Incremental");
  auto metadata = Incremental::CreateMetadataGenerator(cache, last_intact.Get());
  StorageCandidate candidate = NamedEmptyCandidate(u"Incremental");
  candidate.Reader =
      Incremental::IncrementalStorageReader::Create(place, std::move(metadata), cache, last_intact);
  return candidate;
}

}  // namespace AppBackup
