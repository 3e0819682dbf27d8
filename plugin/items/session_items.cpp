/*
 * Moves session records between items and their in-memory form. Writing checks the version and
 * puts the record into a fresh map at rank 0; reading picks one rank, takes its property map and
 * parses the record out of it. The rank is picked by whether the item has attributes there, not by
 * whether they hold the record, so a rank 0x102 without one hides a record at rank 0.
 * `FindSessionInfo` works on a map that was already read and leaves archiver names alone.
 */
#include "plugin/items/session_items.h"

#include <limits>
#include <utility>

#include "plugin/foundation/errors/error.h"
#include "plugin/items/archiver_names.h"
#include "plugin/items/session_constants.h"
#include "plugin/serialize/flat_serializer.h"
#include "plugin/values/property_value_conversions.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0x6A1F39D2C84E0B75;

PropertyMapHolder ReadRank(const ItemReader& reader, std::uint32_t rank) {
  PropertyMapHolder holder;
  reader.ReadProperties(rank, holder);
  return holder;
}

ArchiveSessionInfo ParseValue(const PropertyValueType& value) {
  PropertyBytes bytes;
  ExtractPropertyValue(value, bytes);
  ArchiveSessionInfo info;
  ParseSessionInfo(bytes, info);
  return info;
}

}  // namespace

void SaveSessionInfo(const ArchiveSessionInfo& info, DataWriter& writer) {
  // The check comes before the writer is touched, so a refused record leaves the item as it was.
  if (info.ArchiveVersion != CurrentArchiveVersion) {
    ThrowExpressionError(TARVO_ERROR_SITE(kSiteConstant),
                         "info.ArchiveVersion == CurrentArchiveVersion");
  }
  auto properties = std::make_shared<PropertyMap>();
  WriteSessionInfoProperty(info, *properties);
  writer.WriteProperties(0, std::move(properties));
}

PropertyMapHolder ReadSessionItemProperties(const ItemReader& reader, bool base_only) {
  if (!base_only && reader.HasAttributes(kSessionAttributesRank)) {
    return ReadRank(reader, kSessionAttributesRank);
  }
  return ReadRank(reader, 0);
}

ArchiveSessionInfo ReadSessionInfo(const ItemReader& reader, bool base_only) {
  const PropertyMapHolder properties = ReadSessionItemProperties(reader, base_only);
  ArchiveSessionInfo info = ParseValue(GetPropertyValue(*properties, kArchiveSessionInfoProperty));
  // An item without the property counts as method 0, and the method steers which names are filled
  // in below.
  const auto method = static_cast<std::int32_t>(
      GetIntProperty(*properties, kBackupMethodProperty, BackupMethod{0}));
  for (ArchiverEntry& entry : info.Archivers) FillArchiverNames(entry, method);
  return info;
}

Core::Optional<ArchiveSessionInfo> FindSessionInfo(const PropertyMap& properties) {
  const auto found = properties.find(kArchiveSessionInfoProperty);
  if (found == properties.end()) return {};
  // Only a missing key gives an empty result; a stored value that does not parse throws.
  return ParseValue(found->second);
}

std::uint32_t GetSessionArchiveVersion(const PropertyMap& properties) {
  // `Get` on the empty result is what raises 0xac0001.
  return FindSessionInfo(properties).Get().ArchiveVersion;
}

bool IsSessionItem(const ItemReader& reader) {
  std::uint32_t rank = kSessionAttributesRank;
  if (!reader.HasAttributes(rank)) {
    rank = 0;
    // Both ranks are probed before the read, so an item without attributes yields false and no
    // error.
    if (!reader.HasAttributes(rank)) return false;
  }
  return ReadRank(reader, rank)->contains(kArchiveSessionInfoProperty);
}

void SetBackupMetadata(PropertyMap& properties,
                       const std::map<std::string, std::u16string>& metadata) {
  FlatSerializer writer(3, Serialize::UndefinedContentVersion, kFlatUtf8Strings);
  writer.Reset();
  // Guards the narrowing to the 32-bit count that precedes the entries.
  TARVO_CHECK(metadata.size() <= std::numeric_limits<std::uint32_t>::max(), kSiteConstant);
  writer.WriteUInt32(1, static_cast<std::uint32_t>(metadata.size()));
  for (const auto& [key, value] : metadata) {
    writer.WriteByteField(2);
    TARVO_CHECK(key.size() <= std::numeric_limits<std::uint32_t>::max(), kSiteConstant);
    // Key bytes go out as they are, while the UTF-16 value becomes UTF-8 through the writer's
    // flag.
    writer.WriteBuffer(1, kFlatByteString, key.data(), static_cast<std::uint32_t>(key.size()));
    writer.Write(2, value);
  }
  // Replaces an earlier value of whatever type and leaves the other entries in place.
  properties.insert_or_assign(kBackupMetadataProperty, writer.TakeResult());
}

}  // namespace AppBackup
