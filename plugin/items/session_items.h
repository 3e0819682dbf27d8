// Session items: the "Session" child of a storage's root (type 0x80000001) whose properties hold
// its `ArchiveSessionInfo` under "ArchiveSessionInfo". Writing the record into a session item,
// reading it back, telling session items from others, and the hosting-panel metadata record.
// Stateless; the readers and writers bring their own locking.
//
// Errors (thrown `Common::Error`): `SaveSessionInfo` 0x15d001f for an archive version other than
// 8, before writing; `ReadSessionInfo` 0x15e0003 without "ArchiveSessionInfo";
// `GetSessionArchiveVersion` 0xac0001 without it; the record's parse errors (session_info.h).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "plugin/foundation/errors/optional.h"
#include "plugin/items/item_reader.h"
#include "plugin/items/item_writer.h"
#include "plugin/items/session_info.h"
#include "plugin/values/property_map.h"

namespace AppBackup {

// Session items keep their information here when they have attributes at this rank, else at 0.
inline constexpr std::uint32_t kSessionAttributesRank = 0x102;

inline constexpr char kBackupMetadataProperty[] = "BackupMetadata";

// Writes the record at rank 0; requires `ArchiveVersion` 8.
void SaveSessionInfo(const ArchiveSessionInfo& info, DataWriter& writer);

// Rank 0 when `base_only`, else rank 0x102 when the item has it, else rank 0.
PropertyMapHolder ReadSessionItemProperties(const ItemReader& reader, bool base_only);

// The item's record with archiver names completed through its "BackupMethod".
ArchiveSessionInfo ReadSessionInfo(const ItemReader& reader, bool base_only);

// The record stored in the map, as it is; empty without "ArchiveSessionInfo".
Core::Optional<ArchiveSessionInfo> FindSessionInfo(const PropertyMap& properties);

std::uint32_t GetSessionArchiveVersion(const PropertyMap& properties);

// True when the properties of rank 0x102, or else of rank 0, hold "ArchiveSessionInfo".
bool IsSessionItem(const ItemReader& reader);

// Stores the metadata as a flat record (format 3, texts as UTF-8) under "BackupMetadata".
void SetBackupMetadata(PropertyMap& properties,
                       const std::map<std::string, std::u16string>& metadata);

}  // namespace AppBackup
