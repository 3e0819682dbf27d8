/*
 * Packs rank, kind, property name id and part index into 32-bit attribute ids and stores flat
 * records under them. A property value is serialized first, and the length of that record decides
 * between one attribute and a series of parts. Every id builder checks its ranges before shifting,
 * because a value too large would run into neighbouring bits or vanish and so name another
 * attribute. Names become ids through the caller's encoder, which has to be the same one for all
 * properties that share those ids.
 */
#include "plugin/storage/archive2/attribute_layout.h"

#include <algorithm>
#include <string>

#include "plugin/archive/archive_item.h"
#include "plugin/file/operations/checked_operations.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/parameter_error.h"
#include "plugin/foundation/errors/utf8.h"
#include "plugin/foundation/text/message_format.h"
#include "plugin/serialize/flat_serializer.h"
#include "plugin/serialize/property_name_encoder.h"
#include "plugin/serialize/property_records.h"
#include "plugin/storage/archive2/attribute_streams.h"

namespace AppBackup::Archive2 {
namespace {

constexpr std::uint64_t kSiteConstant = 0x2C97F04B6A13D85E;

// The sites of the size checks, with the function names and lines their errors are known by.
#define ARCHIVE2_LAYOUT_SITE(function, line) TARVO_ERROR_SITE_AT(kSiteConstant, function, line)

// Item uids and references are written tagged; names, versions and property values are written
// untagged. Stored records depend on this choice, so moving one to the other set changes its
// format.
constexpr std::uint32_t kTaggedRecord = kFlatUtf8Strings;
constexpr std::uint32_t kUntaggedRecord = kFlatUntagged | kFlatUtf8Strings;

[[noreturn]] void ThrowDataTooBig(const Common::LineTag& site) {
  throw InitErrorWithMessage(site, kDataTooBigErrorCode,
                             GetMessageText(kMsgDataTooBigForSerializing));
}

// Gives each record a fresh serializer, reset before its first write, so nothing carries over
// between records.
FlatSerializer StartRecord(std::uint32_t options) {
  FlatSerializer writer(kLatestFlatFormatVersion, 1, options);
  writer.Reset();
  return writer;
}

// Splits the 12-bit id around bit 23, which stays clear: the low seven bits go to 16-22 and the
// upper five to 24-28. Id 200 (0xC8) gives 0x480000 and 0x1000000, together 0x01480000, and
// PropertyNameIdOf joins them again.
std::uint32_t NameIdBits(std::uint16_t name_id) {
  return (std::uint32_t{name_id} << 16 & 0x7F0000) | (std::uint32_t{name_id} << 17 & 0x1F000000);
}

}  // namespace

std::uint32_t GetRankedAttributeId(std::uint32_t rank) {
  // Rank 256 would shift into bit 16, where the name id starts.
  if (rank > kMaxRank) ThrowDataTooBig(ARCHIVE2_LAYOUT_SITE("GetRankedAttributeId", 85));
  return rank << 8;
}

std::uint32_t MakePropertyAttributeId(std::uint32_t rank, std::uint16_t name_id,
                                      std::uint8_t kind) {
  // The masks in NameIdBits would silently cut 4096 down to 0, giving it the attribute of name id
  // 0.
  if (name_id > kMaxPropertyNameEncodingId) {
    ThrowDataTooBig(ARCHIVE2_LAYOUT_SITE("MakePropertyAttributeId", 95));
  }
  return GetRankedAttributeId(rank) | kind | NameIdBits(name_id);
}

std::uint32_t MakePropertyPartAttributeId(std::uint32_t rank, std::uint16_t name_id,
                                          std::uint32_t part) {
  // Three bits hold the part: 7 is the last that fits, and 8 shifted by 29 would drop out of the
  // 32 bits and look like part 0. Part 3 of name id 200 at rank 0 is 0x614800C5.
  if (part >= kMaxPropertyParts)
    ThrowDataTooBig(ARCHIVE2_LAYOUT_SITE("MakePropertyPartAttributeId", 119));
  return MakePropertyAttributeId(rank, name_id, kPropertyPartKind) | part << 29;
}

std::uint32_t MakePropertyNameEncodingAttributeId(std::uint16_t name_id) {
  if (name_id > kMaxPropertyNameEncodingId) {
    ThrowDataTooBig(ARCHIVE2_LAYOUT_SITE("MakePropertyNameEncodingAttributeId", 129));
  }
  // Here the name id sits unsplit above the kind, in the bits that hold the rank in other ids: 200
  // gives 0xC8C3.
  return std::uint32_t{name_id} << 8 | kNameEncodingKind;
}

std::uint16_t ExtractPropertyNameEncodingId(std::uint32_t id) {
  // Undoes the shift, so 0xC8C3 gives 200. The kind byte is dropped unseen, so the caller must
  // already know that this is a name attribute.
  const std::uint16_t name_id =
      CheckedNarrowToUInt16(TARVO_ERROR_SITE(kSiteConstant), std::int64_t{id >> 8});
  if (name_id > kMaxPropertyNameEncodingId) {
    ThrowExpressionError(TARVO_ERROR_SITE(kSiteConstant),
                         "propertyNameId <= MaxPropertyNameEncodingId");
  }
  return name_id;
}

std::vector<std::uint8_t> MakeItemUidRecord(const ItemUid& uid) {
  FlatSerializer writer = StartRecord(kTaggedRecord);
  WriteItemUid(writer, uid);
  return writer.TakeResult();
}

std::vector<std::uint8_t> MakeReferenceRecord(const std::u16string& path) {
  FlatSerializer writer = StartRecord(kTaggedRecord);
  writer.Write(1, path);
  return writer.TakeResult();
}

std::vector<std::uint8_t> MakePropertyNameRecord(const std::string& name) {
  FlatSerializer writer = StartRecord(kUntaggedRecord);
  writer.WriteBuffer(1, kFlatByteString, name.data(), static_cast<std::uint32_t>(name.size()));
  return writer.TakeResult();
}

std::vector<std::uint8_t> MakeArchiveVersionRecord(std::uint32_t version) {
  FlatSerializer writer = StartRecord(kUntaggedRecord);
  writer.WritePod(1, kFlatUInt32, version);
  return writer.TakeResult();
}

std::vector<std::uint8_t> MakePropertyValueRecord(const PropertyValueType& value) {
  FlatSerializer writer = StartRecord(kUntaggedRecord);
  WritePropertyValue(writer, value);
  return writer.TakeResult();
}

void WritePropertyData(const void* data, std::size_t size, o_file& file) {
  // Checked before the cast, so the narrowing to 32 bits cannot lose anything.
  if (size > kMaxPropertySize) ThrowDataTooBig(ARCHIVE2_LAYOUT_SITE("WritePropertyData", 51));
  CheckedWrite(TARVO_ERROR_SITE(kSiteConstant), file, data, static_cast<std::uint32_t>(size));
}

void WriteResidentRecord(ArchiveApi::Item& item, std::uint32_t id,
                         const std::vector<std::uint8_t>& record) {
  Archive2OutputStream output(item, id, kResident);
  WritePropertyData(record.data(), record.size(), output);
}

namespace {

// A record too long for one resident value, written as parts of the full size and a rest.
void WriteLargeItemProperty(std::uint16_t name_id, const std::string& name,
                            const std::vector<std::uint8_t>& record, ArchiveApi::Item& item,
                            std::uint32_t rank) {
  // The limit is 8 times 65,535, or 524,280 bytes. It is tested before anything is written, and
  // the error carries the property's name and size.
  if (record.size() > std::size_t{kMaxPropertyParts} * kMaxPropertySize) {
    const std::u16string size = UInt64ToText(record.size());
    const std::u16string wide_name = ConvertFromUtf8(name);
    throw MakeParameterError(ARCHIVE2_LAYOUT_SITE("WriteLargeItemProperty", 151),
                             kDataTooBigErrorCode, GetMessageText(kMsgDataTooBigForSerializing),
                             {{"PropertyName", wide_name.c_str()}, {"PropertySize", size.c_str()}});
  }
  // Ids first: a name id or rank out of range writes no part at all.
  std::vector<std::uint32_t> ids;
  // Ids and offsets advance together: a record of 150,000 bytes gets three ids, for two parts of
  // 65,535 bytes and a last one of 18,930.
  for (std::size_t offset = 0; offset < record.size(); offset += kMaxPropertySize) {
    ids.push_back(
        MakePropertyPartAttributeId(rank, name_id, static_cast<std::uint32_t>(ids.size())));
  }
  // Declared outside the try so that the handler knows which part failed.
  std::size_t written = 0;
  try {
    for (; written < ids.size(); ++written) {
      const std::size_t offset = written * kMaxPropertySize;
      // The stream ends with each pass of the loop, so one part is finished before the next is
      // opened.
      Archive2OutputStream output(item, ids[written], kResident);
      WritePropertyData(record.data() + offset,
                        std::min<std::size_t>(record.size() - offset, kMaxPropertySize), output);
    }
  } catch (...) {
    // A reader would take the parts left behind for a whole value cut short.
    for (std::size_t part = 0; part <= written && part < ids.size(); ++part) {
      // The loop includes the part that failed, since it may hold some of its bytes. An error from
      // a reset is swallowed, so the other parts are still cleared and the first error is the one
      // rethrown.
      try {
        item.ResetAttribute(ids[part], kResident);
      } catch (...) {
      }
    }
    throw;
  }
}

}  // namespace

void WriteItemProperty(std::uint16_t name_id, const std::string& name,
                       const PropertyValueType& value, ArchiveApi::Item& item, std::uint32_t rank) {
  const std::vector<std::uint8_t> record = MakePropertyValueRecord(value);
  // The serialized length counts, not that of the value itself. A record of 65,535 bytes still
  // fits whole; one of 65,536 becomes two parts, the second holding a single byte.
  if (record.size() <= kMaxPropertySize) {
    WriteResidentRecord(item, MakePropertyAttributeId(rank, name_id, kWholePropertyKind), record);
    return;
  }
  WriteLargeItemProperty(name_id, name, record, item, rank);
}

void WriteNamedItemProperty(const std::string& name, const PropertyValueType& value,
                            ArchiveApi::Item& item, std::uint32_t rank,
                            PropertyNameEncoder& encoder) {
  // The name is encoded before the value is written, so a write that fails may leave a name that
  // already has its id.
  WriteItemProperty(encoder.Encode(name), name, value, item, rank);
}

void WriteItemProperties(ArchiveApi::Item& item, std::uint32_t rank, const PropertyMap& map,
                         PropertyNameEncoder& encoder) {
  // An error ends the loop at that entry, and the properties written before it stay on the item.
  for (const auto& [name, value] : map) WriteNamedItemProperty(name, value, item, rank, encoder);
}

void WriteItemHeader(ArchiveApi::Item& item, std::uint32_t rank, const ItemUid& uid) {
  // No name id goes into the header's id, which leaves one header for each rank.
  WriteResidentRecord(item, GetRankedAttributeId(rank) | kItemHeaderKind, MakeItemUidRecord(uid));
}

}  // namespace AppBackup::Archive2
