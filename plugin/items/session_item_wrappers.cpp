/*
 * Changes what session items show and store by wrapping their readers and writers. On the write
 * side the root wraps each session item it creates, first in the rank conversion where versions
 * call for it, then in the identity writer. That one watches rank 0 for backup identities, reports
 * them, and adds the session identity when the item is closed. On the read side the wrappers take
 * the target's properties and fill in what is absent, on a writable map so that the storage's own
 * map stays as it is.
 */
#include "plugin/items/session_item_wrappers.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "plugin/items/internal/writable_properties.h"
#include "plugin/items/item_properties.h"
#include "plugin/items/transforming_enumerators.h"
#include "plugin/values/property_value_conversions.h"

namespace AppBackup {
namespace {

// Maps 0x10001 to 255 and leaves other ranks alone, 255 included.
std::uint32_t StoredRank(std::uint32_t rank) {
  return rank == kLegacyBlobMetaRank ? kBlobMetaRank : rank;
}

// Serves single lookups and enumeration alike. A null child stays null, so a caller of `FindChild`
// can still tell that nothing was found.
struct WrapConverting {
  ItemReaderPtr operator()(const ItemReaderPtr& child) const {
    if (child == nullptr) return nullptr;
    return std::make_shared<ConvertingBlobMetaRankItemReader>(child);
  }
};

// A zero GUID counts as absent, so callers test one condition for both cases and do not take zero
// for an identity.
Core::Optional<Common::Guid> FindNonZeroGuid(const PropertyMap& properties, const char* name) {
  const auto found = properties.find(name);
  if (found == properties.end()) return {};
  Common::Guid guid;
  ExtractPropertyValue(found->second, guid);
  if (guid == Common::Guid()) return {};
  return guid;
}

// `at` throws when the name is missing, so callers check with `contains` first.
Common::Guid RequiredGuid(const PropertyMap& properties, const char* name) {
  Common::Guid guid;
  ExtractPropertyValue(properties.at(name), guid);
  return guid;
}

// A session made before sessions had identities is known by its time and size.
Common::Guid SessionIdFromItem(std::int64_t backup_time, std::uint64_t total_size) {
  // Time fills bytes 0 to 7 and size bytes 8 to 15, low byte first: a time of 0x0102 starts 02 01.
  // Nothing else goes in, so repeated reads of an item give the same identity, and two items with
  // equal time and size share one.
  std::uint8_t bytes[16];
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(backup_time) >> (8 * i));
    bytes[8 + i] = static_cast<std::uint8_t>(total_size >> (8 * i));
  }
  Common::Guid guid;
  // Relies on `Common::Guid` being a plain value of 16 bytes, the size of the array.
  std::memcpy(&guid, bytes, sizeof(guid));
  return guid;
}

}  // namespace

void ConvertingBlobMetaRankItemReader::GetAttributeRanks(std::vector<std::uint32_t>& ranks) const {
  Target().GetAttributeRanks(ranks);
  // Replaced in place, so the order of the ranks is kept: 0, 255 becomes 0, 0x10001.
  const auto stored = std::find(ranks.begin(), ranks.end(), kBlobMetaRank);
  if (stored != ranks.end()) *stored = kLegacyBlobMetaRank;
}

bool ConvertingBlobMetaRankItemReader::HasAttributes(std::uint32_t rank) const {
  // Rank 255 is hidden because its properties are shown at 0x10001 instead; this matches the list
  // from `GetAttributeRanks`.
  if (rank == kBlobMetaRank) return false;
  if (Target().HasAttributes(rank)) return true;
  return rank == kLegacyBlobMetaRank && Target().HasAttributes(kBlobMetaRank);
}

void ConvertingBlobMetaRankItemReader::ReadProperties(std::uint32_t rank,
                                                      PropertyMapHolder& holder) const {
  Target().ReadProperties(StoredRank(rank), holder);
}

ItemReaderPtr ConvertingBlobMetaRankItemReader::FindChild(const ItemUid& uid) const {
  return WrapConverting()(Target().FindChild(uid));
}

std::unique_ptr<ItemReaderEnumerator> ConvertingBlobMetaRankItemReader::GetChildren() const {
  using Converting =
      Detail::UnaryTransformingDataEnumerator<ItemReaderPtr, ItemReaderPtr, WrapConverting>;
  // The new enumerator owns the target's and passes its values through `WrapConverting`, so
  // children met this way convert ranks just as those from `FindChild` do.
  return std::make_unique<Converting>(
      Detail::EnumeratorHolder<ItemReaderPtr>::Owned(Target().GetChildren()), WrapConverting());
}

ConvertingBlobMetaRankItemWriter::ConvertingBlobMetaRankItemWriter(
    std::unique_ptr<ItemWriter> wrapped)
    : ItemWriterDelegate(PointerVariant<ItemWriter>::Owned(std::move(wrapped))) {}

void ConvertingBlobMetaRankItemWriter::WriteProperties(std::uint32_t rank,
                                                       PropertyMapHolder properties) {
  Wrapped().WriteProperties(StoredRank(rank), std::move(properties));
}

// The child is wrapped again, so the conversion carries on at the levels below.
std::unique_ptr<ItemWriter> ConvertingBlobMetaRankItemWriter::CreateChild(std::uint32_t rank,
                                                                          const ItemUid& uid) {
  return std::make_unique<ConvertingBlobMetaRankItemWriter>(Wrapped().CreateChild(rank, uid));
}

std::unique_ptr<ItemWriter> ConvertingBlobMetaRankItemWriter::CreateReferencedChild(
    std::uint32_t rank, const ItemUid& uid) {
  return std::make_unique<ConvertingBlobMetaRankItemWriter>(
      Wrapped().CreateReferencedChild(rank, uid));
}

CommonRootItemWriter::CommonRootItemWriter(std::unique_ptr<ItemWriter> root,
                                           SessionWriteIdentity identity,
                                           std::uint32_t client_archive_version,
                                           Core::Optional<std::uint32_t> root_archive_version)
    : ItemWriterDelegate(PointerVariant<ItemWriter>::Owned(std::move(root))),
      identity_(std::move(identity)),
      client_archive_version_(client_archive_version),
      root_archive_version_(std::move(root_archive_version)) {}

std::unique_ptr<ItemWriter> CommonRootItemWriter::CreateChild(std::uint32_t rank,
                                                              const ItemUid& uid) {
  return WrapSession(Wrapped().CreateChild(rank, uid), uid);
}

std::unique_ptr<ItemWriter> CommonRootItemWriter::CreateReferencedChild(std::uint32_t rank,
                                                                        const ItemUid& uid) {
  return WrapSession(Wrapped().CreateReferencedChild(rank, uid), uid);
}

// Items of other types come back unwrapped. Client version 2 with root version 3 gets the
// conversion; client version 3, or a root without a known version, does not. The identity writer
// goes outermost, and its rank 0 writes pass the conversion unchanged.
std::unique_ptr<ItemWriter> CommonRootItemWriter::WrapSession(std::unique_ptr<ItemWriter> child,
                                                              const ItemUid& uid) {
  if (uid.item_type != kSessionItemType) return child;
  if (client_archive_version_ <= 2 && root_archive_version_.HasValue() &&
      root_archive_version_.Get() >= 3) {
    child = std::make_unique<ConvertingBlobMetaRankItemWriter>(std::move(child));
  }
  // The identity is copied, not moved, because the root may create further sessions with it.
  return std::make_unique<CommonSessionItemWriter>(std::move(child), identity_);
}

// `backup_` and `preset_` read the member `identity_`, since the parameter has been moved from by
// then. This needs `identity_` to stay declared before them in the class. A preset is reported
// before any properties arrive, hence with no ancestor.
CommonSessionItemWriter::CommonSessionItemWriter(std::unique_ptr<ItemWriter> session,
                                                 SessionWriteIdentity identity)
    : ItemWriterDelegate(PointerVariant<ItemWriter>::Owned(std::move(session))),
      identity_(std::move(identity)),
      backup_(identity_.PresetBackupId),
      preset_(identity_.PresetBackupId.HasValue()) {
  if (preset_) ReportBackup();
}

// Looks at the identities before the map is moved on. If one map holds both, the first report is
// held back, so the backup is reported once, with its ancestor. An ancestor that comes alone waits
// for a backup identity; if one is already known, the backup is reported again, now with the
// ancestor.
void CommonSessionItemWriter::WriteProperties(std::uint32_t rank, PropertyMapHolder properties) {
  if (rank == 0 && properties != nullptr) {
    const bool has_ancestor = properties->contains(kBackupAncestorProperty);
    if (properties->contains(kBackupIdProperty)) {
      backup_ = RequiredGuid(*properties, kBackupIdProperty);
      if (!has_ancestor) ReportBackup();
    }
    if (has_ancestor) {
      ancestor_ = RequiredGuid(*properties, kBackupAncestorProperty);
      if (backup_.HasValue()) ReportBackup();
    }
  }
  Wrapped().WriteProperties(rank, std::move(properties));
}

void CommonSessionItemWriter::Close() {
  auto identity = std::make_shared<PropertyMap>();
  (*identity)[kSessionIdProperty] = identity_.SessionId;
  // `backup_` starts as the preset, but a "BackupId" written at rank 0 in the meantime replaces it
  // and is then what is stored.
  if (preset_) (*identity)[kBackupIdProperty] = backup_.Get();
  // Goes straight to the wrapped writer, because this class's `WriteProperties` would report a
  // preset backup a second time. It has to come before the wrapped item is closed.
  Wrapped().WriteProperties(0, std::move(identity));
  Wrapped().Close();
}

// Needs `backup_` to be set, which the callers ensure. An unknown ancestor is passed as the zero
// GUID; without an accessor nothing is reported.
void CommonSessionItemWriter::ReportBackup() {
  if (identity_.Backups == nullptr) return;
  identity_.Backups->RegisterBackup(ancestor_.HasValue() ? ancestor_.Get() : Common::Guid(),
                                    backup_.Get());
}

void CommonSessionItemReader::ReadProperties(std::uint32_t rank, PropertyMapHolder& holder) const {
  Target().ReadProperties(rank, holder);
  if (rank == 0) {
    if (holder != nullptr && holder->contains(kSessionIdProperty)) return;
    const ItemUid uid = Target().GetUid();
    // Type and name must both fit, so a session-type item with another name gets no made-up
    // identity.
    if (uid.item_type != kSessionItemType || uid.name != kSessionItemName) return;
    PropertyMap& properties = Detail::MakeWritable(holder);
    // A nonzero backup identity wins over one made from time and size; a missing size counts as 0.
    Core::Optional<Common::Guid> id = FindNonZeroGuid(properties, kBackupIdProperty);
    if (id.IsEmpty()) {
      std::uint64_t total_size = 0;
      const auto size = properties.find(kTotalSizeProperty);
      if (size != properties.end()) ExtractPropertyValue(size->second, total_size);
      id = SessionIdFromItem(uid.backup_time, total_size);
    }
    properties[kSessionIdProperty] = id.Get();
  } else if (rank == kItemLayerRank) {
    if (holder != nullptr && FindNonZeroGuid(*holder, kBackupIdProperty).HasValue()) return;
    PropertyMapHolder own;
    // Read into a separate map, so `holder` keeps its layer properties and gains just the backup
    // identity. The item's own rank need not be 0.
    Target().ReadProperties(Target().GetRank(), own);
    const Core::Optional<Common::Guid> id = FindNonZeroGuid(*own, kBackupIdProperty);
    if (id.HasValue()) Detail::MakeWritable(holder)[kBackupIdProperty] = id.Get();
  }
}

// The storage information is fetched once, here; the reference to `storage` is not kept.
SessionItemReaderCommonWrapper::SessionItemReaderCommonWrapper(ItemReaderPtr session,
                                                               std::uint64_t chain,
                                                               const ItemStorageReader& storage)
    : ItemReaderDelegate(std::move(session)),
      chain_(chain),
      storage_info_(storage.GetStorageInfo()) {}

void SessionItemReaderCommonWrapper::GetAttributeRanks(std::vector<std::uint32_t>& ranks) const {
  Target().GetAttributeRanks(ranks);
  // Added just when the target lacks it, so the rank is not listed twice. The list must agree with
  // `HasAttributes`, which claims this rank whatever the target says.
  if (std::find(ranks.begin(), ranks.end(), kItemLayerRank) == ranks.end()) {
    ranks.push_back(kItemLayerRank);
  }
}

bool SessionItemReaderCommonWrapper::HasAttributes(std::uint32_t rank) const {
  return rank == kItemLayerRank || Target().HasAttributes(rank);
}

void SessionItemReaderCommonWrapper::ReadProperties(std::uint32_t rank,
                                                    PropertyMapHolder& holder) const {
  if (rank != kItemLayerRank) {
    Target().ReadProperties(rank, holder);
    return;
  }
  if (Target().HasAttributes(kItemLayerRank)) {
    Target().ReadProperties(kItemLayerRank, holder);
    // The map may be shared with the storage, so `holder` is made writable before the chain is set
    // in it.
    Detail::MakeWritable(holder);
  } else {
    holder = std::make_shared<PropertyMap>();
  }
  SetChain(chain_, *holder);
  AddStorageInfoProperties(storage_info_, *holder);
}

// Adds nothing here. An override is called last, with a writable map that already holds the chain.
void SessionItemReaderCommonWrapper::AddStorageInfoProperties(
    const std::shared_ptr<ItemStorageInfo>& /*info*/, PropertyMap& /*properties*/) const {}

}  // namespace AppBackup
