// The properties the item layer and the storages exchange: their names, the "ActualUid" record of
// an item's real place, the link and chain accessors, and the getters of a session's options with
// their defaults. Plain functions over maps the caller owns; no locks, no references kept.
//
// Errors (thrown `Common::Error`): 0x15E0003 a required property is missing, 0x15E0002 a value of
// the wrong kind, and the flat deserializer's errors for an "ActualUid" record that is not one.
//
//   SetActualUid({u"/a/b", 3, time}, properties);
//   Core::Optional<ItemUid> real = FindActualUid(properties);
#pragma once

#include <cstdint>
#include <string>

#include "plugin/foundation/errors/optional.h"
#include "plugin/foundation/text/guid.h"
#include "plugin/items/archive_session_options.h"
#include "plugin/values/item_uid.h"
#include "plugin/values/property_map.h"

namespace AppBackup {

// Session items carry this name and type.
inline constexpr char16_t kSessionItemName[] = u"Session";
inline constexpr std::uint32_t kSessionItemType = 0x80000001;

inline constexpr char kActualUidProperty[] = "ActualUid";
inline constexpr char kIsReferenceProperty[] = "IsReference";
inline constexpr char kChainProperty[] = "Chain";
inline constexpr char kItemDirtyStateProperty[] = "ItemDirtyState";
inline constexpr char kItemRecoveredProperty[] = "ItemRecovered";
inline constexpr char kTotalSizeProperty[] = "TotalSize";
inline constexpr char kBackupIdProperty[] = "BackupId";
inline constexpr char kBackupAncestorProperty[] = "BackupAncestor";
inline constexpr char kBackupTimeProperty[] = "BackupTime";
inline constexpr char kSessionIdProperty[] = "SessionId";
inline constexpr char kBackupMetaOffsetProperty[] = "BackupMetaOffset";
inline constexpr char kBackupMetaSizeProperty[] = "BackupMetaSize";
inline constexpr char kBackupSizeProperty[] = "BackupSize";
inline constexpr char kBackupMetaVolumesProperty[] = "BackupMetaVolumes";
inline constexpr char kDesiredArchiveVersionProperty[] = "DesiredArchiveVersion";

inline constexpr char kRestoreItemsFrameSizeOption[] = "RestoreItemsFrameSize";
inline constexpr char kBackupBatchQueueLimitOption[] = "BackupBatchQueueLimit";
inline constexpr char kBackupBatchSizeLimitOption[] = "BackupBatchSizeLimit";
inline constexpr std::uint64_t kDefaultRestoreItemsFrameSize = 1000;
inline constexpr std::uint64_t kDefaultBackupBatchQueueLimit = 16;
inline constexpr std::uint64_t kDefaultBackupBatchSizeLimit = 8 * 1024 * 1024;

// True when "ActualUid" is present, whatever its kind.
bool HasActualUid(const PropertyMap& properties);
// The decoded "ActualUid", which must be there and a byte string.
ItemUid GetActualUid(const PropertyMap& properties);
// Empty when "ActualUid" is absent or an empty byte string.
Core::Optional<ItemUid> FindActualUid(const PropertyMap& properties);
// Stores the uid's record under "ActualUid", replacing a value of any kind.
void SetActualUid(const ItemUid& uid, PropertyMap& properties);
// The "ActualUid" record: a flat record of format version 1 with a header, fields 1 backup time
// (8 bytes), 2 name (UTF-16 text; UTF-8 text is read too), 3 type (4 bytes); 39 + 2 x name units
// bytes. Not the item-header record of WriteItemUid, which numbers the fields otherwise.
PropertyBytes SerializeActualUid(const ItemUid& uid);
ItemUid DeserializeActualUid(const PropertyBytes& record);

// A copy of the byte string under `name` (any kind, as its memory image), or of the default.
PropertyBytes GetBinaryPropertyOrDefault(const PropertyMap& properties, const std::string& name,
                                         const PropertyBytes& default_value);

void SetIsReference(PropertyMap& properties);
// False when "IsReference" is absent.
bool IsReferenceItem(const PropertyMap& properties);
void SetChain(std::uint64_t chain, PropertyMap& properties);

// The default when `name` is absent, else the value as an unsigned 64-bit number.
std::uint64_t GetUInt64PropertyOrDefault(const PropertyMap& properties, const std::string& name,
                                         std::uint64_t default_value);
std::uint64_t GetRestoreItemsFrameSize(const PropertyMap& options);
std::uint64_t GetBackupBatchQueueLimit(const PropertyMap& options);
std::uint64_t GetBackupBatchSizeLimit(const PropertyMap& options);

// Enabled with an algorithm other than 0.
bool HasEncryption(const EncryptionSetting& encryption);
bool IsStorageEncryptionRequested(const ArchiveSessionOptions& options);
// Empty without storage access options, even though their default identifier is all zero.
Core::Optional<Common::Guid> CopyOptionalGuid(const ArchiveSessionOptions& options);
// The blob copier's compression level: 0 when compression is disabled, 2 for a setting above 3,
// else 0, 2, 4 or 10 by setting; a level 0 becomes 1 from archive version 2 on.
std::uint32_t GetCompressionLevel(const ArchiveSessionOptions& options);

}  // namespace AppBackup
