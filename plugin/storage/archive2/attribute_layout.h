// How archive2 keeps an item of the item layer on an engine item: 32-bit attribute ids (kind in
// bits 0-7, rank in bits 8-15, a 12-bit property name id split over bits 16-22 and 24-28, a part
// index in bits 29-31), the flat value records stored in them, the limits, and the routines that
// build ids and write values. Resident values hold at most 65,535 bytes; a property record of up
// to 8 such parts is written as kind 0xC5 parts. Pure functions apart from the writers, which
// write through `Archive2OutputStream` and take no lock. Limits raise 0x15d001b "Data is too big
// for serializing."; engine and serializer errors pass through.
//
//   WriteItemHeader(item, 2, uid);               // attribute 0x000002C1
//   WriteItemProperties(item, 0, map, encoder);  // 0xC4 values or 0xC5 parts, by name id
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "plugin/values/item_uid.h"
#include "plugin/values/property_map.h"
#include "plugin/values/property_value.h"

class o_file;
namespace ArchiveApi {
class Item;
}  // namespace ArchiveApi
namespace AppBackup {
class PropertyNameEncoder;
}  // namespace AppBackup

namespace AppBackup::Archive2 {

inline constexpr std::uint8_t kReferenceKind = 0xC0;
inline constexpr std::uint8_t kItemHeaderKind = 0xC1;
inline constexpr std::uint8_t kPropertyMapKind = 0xC2;  // an earlier layout, read only
inline constexpr std::uint8_t kNameEncodingKind = 0xC3;
inline constexpr std::uint8_t kWholePropertyKind = 0xC4;
inline constexpr std::uint8_t kPropertyPartKind = 0xC5;
inline constexpr std::uint32_t kArchiveVersionAttributeId = 0xC6;

inline constexpr std::uint32_t kMaxRank = 255;
inline constexpr std::uint32_t kMaxPropertySize = 0xFFFF;
inline constexpr std::uint32_t kMaxPropertyNameEncodingId = 4095;
inline constexpr std::uint32_t kMaxPropertyParts = 8;
inline constexpr std::uint32_t kArchiveVersion = 8;
// The version of archives whose top-level items carry no version record.
inline constexpr std::uint32_t kDefaultArchiveVersion = 2;

inline constexpr std::uint32_t kDataTooBigErrorCode = 0x15d001b;
inline constexpr std::uint32_t kInvalidDataErrorCode = 0x15d001a;

// The flag that tells a directory from a file.
inline constexpr char kDirectoryItemProperty[] = "IsArchive2DirectoryItem";

// Id builders; each raises 0x15d001b for a rank above 255, a name id above 4095 (checked first)
// or a part above 7.
std::uint32_t GetRankedAttributeId(std::uint32_t rank);
std::uint32_t MakePropertyAttributeId(std::uint32_t rank, std::uint16_t name_id, std::uint8_t kind);
std::uint32_t MakePropertyPartAttributeId(std::uint32_t rank, std::uint16_t name_id,
                                          std::uint32_t part);
std::uint32_t MakePropertyNameEncodingAttributeId(std::uint16_t name_id);

// Decoders.
inline std::uint8_t AttributeKind(std::uint32_t id) { return static_cast<std::uint8_t>(id); }
inline std::uint32_t AttributeRank(std::uint32_t id) { return (id >> 8) & 0xFF; }
inline std::uint16_t PropertyNameIdOf(std::uint32_t id) {
  return static_cast<std::uint16_t>(((id >> 16) & 0x7F) | ((id >> 17) & 0xF80));
}
inline std::uint32_t PartIndexOf(std::uint32_t id) { return id >> 29; }
// The name id of a 0xC3 attribute: 0x15d0034 when it passes 16 bits, an expression failure when
// it passes 4095.
std::uint16_t ExtractPropertyNameEncodingId(std::uint32_t id);

// Value records.
std::vector<std::uint8_t> MakeItemUidRecord(const ItemUid& uid);
std::vector<std::uint8_t> MakeReferenceRecord(const std::u16string& path);
std::vector<std::uint8_t> MakePropertyNameRecord(const std::string& name);
std::vector<std::uint8_t> MakeArchiveVersionRecord(std::uint32_t version);
std::vector<std::uint8_t> MakePropertyValueRecord(const PropertyValueType& value);

// All bytes into `file`, or an error; more than 65,535 bytes raise 0x15d001b and write nothing.
void WritePropertyData(const void* data, std::size_t size, o_file& file);
// Empties the resident attribute `id` and stores `record` in it.
void WriteResidentRecord(ArchiveApi::Item& item, std::uint32_t id,
                         const std::vector<std::uint8_t>& record);

// One property: a 0xC4 value, or parts 0.. of 0xC5 for a record above 65,535 bytes. A record
// above 8 parts raises 0x15d001b with "PropertyName" and "PropertySize" and writes nothing; a
// part that fails takes the parts already written with it.
void WriteItemProperty(std::uint16_t name_id, const std::string& name,
                       const PropertyValueType& value, ArchiveApi::Item& item, std::uint32_t rank);
// The name's id from the encoder (a new one announced to its callbacks), then the property.
void WriteNamedItemProperty(const std::string& name, const PropertyValueType& value,
                            ArchiveApi::Item& item, std::uint32_t rank,
                            PropertyNameEncoder& encoder);
// Every entry, in key order.
void WriteItemProperties(ArchiveApi::Item& item, std::uint32_t rank, const PropertyMap& map,
                         PropertyNameEncoder& encoder);
void WriteItemHeader(ArchiveApi::Item& item, std::uint32_t rank, const ItemUid& uid);

}  // namespace AppBackup::Archive2
