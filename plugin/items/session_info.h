// `ArchiveSessionInfo`: how one backup session's data was written (archive version, compression,
// encryption) and which archivers took part, stored flat-serialized in the session item's
// "ArchiveSessionInfo" property. The archive version picks the format version: 8 and above format
// 3 (UTF-8 texts), 2 to 7 format 2, 0 and 1 format 1 (content version 1 only). The content version
// decides the optional fields: 2 and above the archive version, 7 and above the GUID and the
// archive type names. A plain value; copies share the property maps, which must then stay
// unchanged.
//
// Errors (thrown `Common::Error`): writing, 0x15d001f format 1 with a content version other than
// 1 and 0x15d000f a text that is not valid UTF-16 (the map is unchanged); reading, the flat
// deserializer's errors (0x15d0835 signature, 0x15d0836 version, 0x15d0837 tag, 0x15d0838 type),
// 0x15d001f a GUID block other than 16 bytes, and the short-read error for data that ends early
// or an archiver count the remaining bytes cannot hold.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plugin/foundation/errors/optional.h"
#include "plugin/foundation/text/guid.h"
#include "plugin/values/property_map.h"
#include "plugin/values/property_value.h"

namespace AppBackup {

inline constexpr std::uint32_t CurrentArchiveVersion = 8;
inline constexpr std::uint32_t kCurrentSessionInfoContentVersion = 7;

struct ArchiverEntry {
  std::u16string ArchiverName;  // such as "FileArchiver"
  std::uint32_t Number = 0;
  std::shared_ptr<PropertyMap> Properties;
  std::u16string ArchiveTypeName;  // such as "file"
};

struct ArchiveSessionInfo {
  std::uint32_t CompressionLevel = 0;  // 0: not compressed
  std::uint32_t Encryption = 0;        // 0: not encrypted
  PropertyBytes EncryptionInfo;
  bool Flag = false;
  std::shared_ptr<PropertyMap> Properties = std::make_shared<PropertyMap>();
  std::u16string Text;
  std::uint32_t ArchiveVersion = CurrentArchiveVersion;
  std::uint32_t ContentVersion = kCurrentSessionInfoContentVersion;
  Core::Optional<Common::Guid> Guid;
  std::vector<ArchiverEntry> Archivers;
};

// The record's bytes as `WriteSessionInfoProperty` stores them.
PropertyBytes SerializeSessionInfo(const ArchiveSessionInfo& info);

// Stores the record under "ArchiveSessionInfo", replacing any previous value.
void WriteSessionInfoProperty(const ArchiveSessionInfo& info, PropertyMap& properties);

// Fills `info` (normally default-constructed) from the bytes; on failure it is partly filled.
void ParseSessionInfo(const PropertyBytes& bytes, ArchiveSessionInfo& info);

}  // namespace AppBackup
