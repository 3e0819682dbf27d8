/*
 * Reads and writes entries of property maps: the encoded uid record, the reference flag, the chain
 * number and numeric options with defaults. A uid passes through the serializer into a byte string
 * under one key and comes back through a kind check and the matching deserializer, so both sides
 * must agree on field tags and types. The option getters share one lookup that converts a present
 * value and falls back only on absence. The last functions derive encryption, identifier and
 * compression choices from session options, which may lack storage access.
 */
#include "plugin/items/item_properties.h"

#include <algorithm>
#include <limits>

#include "plugin/file/model/file_object.h"
#include "plugin/serialize/flat_deserializer.h"
#include "plugin/serialize/flat_serializer.h"
#include "plugin/values/property_value_conversions.h"

namespace AppBackup {
namespace {

// "ActualUid" field tags.
constexpr std::uint8_t kTimeTag = 1;
constexpr std::uint8_t kNameTag = 2;
constexpr std::uint8_t kTypeTag = 3;

// The result refers into `value`, so the variant must outlive it and stay unchanged. Checking the
// kind first raises the property error instead of the std::bad_variant_access that std::get would
// throw.
const PropertyBytes& GetBytes(const PropertyValueType& value) {
  if (value.index() != kBytesKind) {
    RaisePropertyTypeMismatch(MismatchSite::kConversion, GetPropertyTypeName(kBytesKind),
                              GetPropertyTypeName(value.index()));
  }
  return std::get<kBytesKind>(value);
}

}  // namespace

bool HasActualUid(const PropertyMap& properties) { return properties.contains(kActualUidProperty); }

ItemUid GetActualUid(const PropertyMap& properties) {
  // This local keeps the bytes alive while the record is decoded, because GetBytes returns a
  // reference into it.
  const PropertyValueType value = GetPropertyValue(properties, kActualUidProperty);
  return DeserializeActualUid(GetBytes(value));
}

Core::Optional<ItemUid> FindActualUid(const PropertyMap& properties) {
  const auto found = properties.find(kActualUidProperty);
  if (found == properties.end()) return {};
  const PropertyBytes& record = GetBytes(found->second);
  // An empty byte string counts as no uid and is not decoded; a value of another kind has already
  // raised in GetBytes.
  if (record.empty()) return {};
  return DeserializeActualUid(record);
}

void SetActualUid(const ItemUid& uid, PropertyMap& properties) {
  properties[kActualUidProperty] = SerializeActualUid(uid);
}

// The fields go out as time, name, type, the order in which DeserializeActualUid reads them. For a
// two-unit name that is 5 header bytes, 14 for the time, 10 + 4 for the name and 10 for the type:
// 43 bytes.
PropertyBytes SerializeActualUid(const ItemUid& uid) {
  FlatSerializer writer(1, Serialize::UndefinedContentVersion, 0);
  writer.Reset();
  writer.WritePod(kTimeTag, kFlatUInt64, uid.backup_time);
  writer.Write(kNameTag, uid.name);
  writer.WritePod(kTypeTag, kFlatUInt32, uid.item_type);
  return writer.TakeResult();
}

ItemUid DeserializeActualUid(const PropertyBytes& record) {
  // A record is far below 4 GiB; bytes past what the three fields need are never read.
  const auto size = static_cast<std::uint32_t>(
      std::min<std::size_t>(record.size(), std::numeric_limits<std::uint32_t>::max()));
  // `size` was clamped before the narrowing cast so that it cannot wrap: 0x100000005 bytes would
  // otherwise be passed on as 5.
  buf_ifile<unsigned char> file(record.data(), size);
  FlatDeserializer reader(file, kFlatConvertStrings);
  ItemUid uid;
  reader.ReadPod(kTimeTag, kFlatUInt64, uid.backup_time);
  reader.ReadString(kNameTag, uid.name);
  reader.ReadPod(kTypeTag, kFlatUInt32, uid.item_type);
  return uid;
}

PropertyBytes GetBinaryPropertyOrDefault(const PropertyMap& properties, const std::string& name,
                                         const PropertyBytes& default_value) {
  const auto found = properties.find(name);
  if (found == properties.end()) return default_value;
  return GetBinaryPropertyValue(found->second);
}

void SetIsReference(PropertyMap& properties) { properties[kIsReferenceProperty] = true; }

bool IsReferenceItem(const PropertyMap& properties) {
  const auto found = properties.find(kIsReferenceProperty);
  if (found == properties.end()) return false;
  bool value = false;
  // The stored value decides, not its mere presence: a stored false gives false, and text that is
  // not a number raises.
  ExtractPropertyValue(found->second, value);
  return value;
}

void SetChain(std::uint64_t chain, PropertyMap& properties) { properties[kChainProperty] = chain; }

// A stored 0 is returned as 0, the text "3" converts to 3, and a GUID raises the kind mismatch.
std::uint64_t GetUInt64PropertyOrDefault(const PropertyMap& properties, const std::string& name,
                                         std::uint64_t default_value) {
  const auto found = properties.find(name);
  if (found == properties.end()) return default_value;
  std::uint64_t value = 0;
  ExtractPropertyValue(found->second, value);
  return value;
}

std::uint64_t GetRestoreItemsFrameSize(const PropertyMap& options) {
  return GetUInt64PropertyOrDefault(options, kRestoreItemsFrameSizeOption,
                                    kDefaultRestoreItemsFrameSize);
}

std::uint64_t GetBackupBatchQueueLimit(const PropertyMap& options) {
  return GetUInt64PropertyOrDefault(options, kBackupBatchQueueLimitOption,
                                    kDefaultBackupBatchQueueLimit);
}

std::uint64_t GetBackupBatchSizeLimit(const PropertyMap& options) {
  return GetUInt64PropertyOrDefault(options, kBackupBatchSizeLimitOption,
                                    kDefaultBackupBatchSizeLimit);
}

bool HasEncryption(const EncryptionSetting& encryption) {
  return encryption.Enabled && encryption.Algorithm != 0;
}

bool IsStorageEncryptionRequested(const ArchiveSessionOptions& options) {
  return options.StorageAccess.HasValue() && HasEncryption(options.StorageAccess.Get().Encryption);
}

Core::Optional<Common::Guid> CopyOptionalGuid(const ArchiveSessionOptions& options) {
  if (options.StorageAccess.IsEmpty()) return {};
  return options.StorageAccess.Get().Identifier;
}

std::uint32_t GetCompressionLevel(const ArchiveSessionOptions& options) {
  constexpr std::uint32_t kLevelBySetting[] = {0, 2, 4, 10};
  constexpr std::uint32_t kLevelAbovePresets = 2;
  const StorageAccessOptions access =
      options.StorageAccess.HasValue() ? options.StorageAccess.Get() : StorageAccessOptions{};
  // Tested first, so the level stays 0 even where setting 0 would be raised to 1.
  if (access.CompressionDisabled) return 0;
  // This bound keeps the table index below within 0 to 3; setting 7, for example, gets level 2.
  if (access.CompressionSetting > 3) return kLevelAbovePresets;
  const std::uint32_t level = kLevelBySetting[access.CompressionSetting];
  // Only setting 0 arrives here with level 0: archive version 8 turns it into 1, version 1 leaves
  // it at 0.
  if (level == 0 && options.ArchiveVersion >= 2) return 1;
  return level;
}

}  // namespace AppBackup
