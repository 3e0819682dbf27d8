/*
 * Turns item identities, property values and property maps into flat fields and back, with writers
 * and readers that mirror each other field by field. The calls nest: a shared map is a presence
 * flag followed by a property map, which in turn holds a key and a property value per entry. The
 * serializer and deserializer carry the position, so changing the order on one side alone breaks
 * the other. A property value starts with a kind that decides how its second field is read.
 */
#include "plugin/serialize/property_records.h"

#include <cstring>
#include <utility>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/text/message_format.h"

namespace {

using AppBackup::PropertyBytes;
using AppBackup::PropertyMap;
using AppBackup::PropertyValueType;

constexpr std::uint64_t kSiteConstant = 0x2F6B18E4D07A5C39;

// Property kinds on the wire; they are not the kind indexes of the value type.
enum WireKind : std::uint8_t {
  // These numbers are stored in records, so renumbering or reusing one would make existing records
  // read as another type.
  kWireFlag = 1,
  kWireNumber = 2,
  kWireUtf16Text = 3,
  kWireBytes = 4,
  kWireText = 5,
  kWireGuid = 6,
};

// Stands before a nested record whose own field numbers start at 1 again. ReadAndVerifyTag is its
// counterpart in the readers.
void WriteMarker(FlatSerializer& writer, std::uint8_t field) {
  if (!writer.IsUntagged()) writer.WriteByteField(field);
}

std::uint32_t CheckedLength(std::size_t size) {
  return CheckedNumericCast(TARVO_ERROR_SITE(kSiteConstant), size);
}

template <class Element, class ReadElement>
void ReadVector(FlatDeserializer& reader, std::vector<Element>& elements, ReadElement read) {
  const std::uint64_t count = reader.ReadSize(1);
  elements.clear();
  // The count comes from the input and can be absurd, such as 2^32 - 1 in a ten-byte record, so
  // the capacity comes from ReservableCount and not from the count itself.
  elements.reserve(reader.ReservableCount(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    Element element;
    read(element);
    elements.push_back(std::move(element));
  }
}

}  // namespace

void WriteItemUid(FlatSerializer& writer, const AppBackup::ItemUid& uid) {
  writer.Write(1, uid.name);
  writer.WritePod(2, kFlatUInt32, uid.item_type);
  writer.WritePod(3, kFlatUInt64, uid.backup_time);
}

// Fills the fields one after another, so a throw midway leaves uid partly replaced. The type codes
// must match the writer's: a time stored as kFlatVarUInt is refused even when the number fits.
void ReadItemUid(FlatDeserializer& reader, AppBackup::ItemUid& uid) {
  reader.ReadString(1, uid.name);
  reader.ReadPod(2, kFlatUInt32, uid.item_type);
  reader.ReadPod(3, kFlatUInt64, uid.backup_time);
}

void WritePropertyValue(FlatSerializer& writer, const PropertyValueType& value) {
  switch (value.index()) {
    case AppBackup::kNumberKind:
      WriteTaggedByte(writer, 1, kFlatByte, kWireNumber);
      // The number goes out at its full width: in format version 3, 5 becomes 05 and seven zero
      // bytes.
      writer.WritePod(2, kFlatVarUInt, std::get<AppBackup::kNumberKind>(value));
      return;
    case AppBackup::kU16TextKind: {
      // The kind has to agree with the form that Write picks from the same option: u"ab" becomes
      // kind 5 with 61 62, or kind 3 with 61 00 62 00.
      const bool as_utf8 = (writer.Options() & kFlatUtf8Strings) != 0;
      WriteTaggedByte(writer, 1, kFlatByte, as_utf8 ? kWireText : kWireUtf16Text);
      writer.Write(2, std::get<AppBackup::kU16TextKind>(value));
      return;
    }
    case AppBackup::kFlagKind:
      WriteTaggedByte(writer, 1, kFlatByte, kWireFlag);
      writer.WritePod(2, kFlatFlag, std::uint8_t{std::get<AppBackup::kFlagKind>(value)});
      return;
    case AppBackup::kBytesKind: {
      const PropertyBytes& bytes = std::get<AppBackup::kBytesKind>(value);
      WriteTaggedByte(writer, 1, kFlatByte, kWireBytes);
      writer.WriteBuffer(2, kFlatBlock, bytes.data(), CheckedLength(bytes.size()));
      return;
    }
    case AppBackup::kGuidKind:
      WriteTaggedByte(writer, 1, kFlatByte, kWireGuid);
      // The GUID's memory is written as it stands, and Read copies it back the same way.
      writer.WriteBuffer(2, kFlatBlock, &std::get<AppBackup::kGuidKind>(value),
                         sizeof(Common::Guid));
      return;
    // Text is the alternative left over. One added to the variant without its own case would land
    // here, and std::get would throw.
    default: {
      const std::string& text = std::get<AppBackup::kTextKind>(value);
      WriteTaggedByte(writer, 1, kFlatByte, kWireText);
      writer.WriteBuffer(2, kFlatByteString, text.data(), CheckedLength(text.size()));
    }
  }
}

void Read(FlatDeserializer& reader, PropertyValueType& value) {
  std::uint8_t kind = 0;
  reader.ReadPod(1, kFlatByte, kind);
  switch (kind) {
    case kWireFlag: {
      bool flag = false;
      reader.ReadPod(2, kFlatFlag, flag);
      value = flag;
      return;
    }
    case kWireNumber: {
      std::uint64_t number = 0;
      reader.ReadPod(2, kFlatVarUInt, number);
      value = number;
      return;
    }
    case kWireUtf16Text: {
      std::u16string text;
      reader.ReadString(2, text);
      value = std::move(text);
      return;
    }
    case kWireBytes: {
      PropertyBytes bytes;
      reader.ReadBlob(2, kFlatBlock, bytes);
      value = std::move(bytes);
      return;
    }
    case kWireText: {
      std::string text;
      reader.ReadString(2, text);
      value = std::move(text);
      return;
    }
    case kWireGuid: {
      PropertyBytes bytes;
      reader.ReadBlob(2, kFlatBlock, bytes);
      // The block brings its own length, so this check must come before the memcpy, which would
      // read past the end of a shorter block.
      if (bytes.size() != sizeof(Common::Guid)) {
        ThrowExpressionError(TARVO_ERROR_SITE(kSiteConstant), "size == sizeof(Common::Guid)");
      }
      Common::Guid guid;
      std::memcpy(&guid, bytes.data(), sizeof(guid));
      value = guid;
      return;
    }
    // Reached by kind 0 and by 7 and above; value is still untouched.
    default:
      throw MakeErrorWithInt64(TARVO_ERROR_SITE(kSiteConstant), kUnsupportedPropertyKindErrorCode,
                               GetMessageText(kMsgFlatUnsupportedType), kind);
  }
}

void WritePropertyMap(FlatSerializer& writer, const PropertyMap& map) {
  writer.WriteUInt32(1, CheckedLength(map.size()));
  for (const auto& [key, value] : map) {
    // The key and the value each follow a marker for field 2, and both then start at field 1.
    WriteMarker(writer, 2);
    writer.WriteBuffer(1, kFlatByteString, key.data(), CheckedLength(key.size()));
    WriteMarker(writer, 2);
    WritePropertyValue(writer, value);
  }
}

void ReadPropertyMap(FlatDeserializer& reader, PropertyMap& map) {
  map.clear();
  const std::uint64_t count = reader.ReadSize(1);
  std::string key;
  // A throw midway leaves the entries read so far in map.
  for (std::uint64_t i = 0; i < count; ++i) {
    reader.ReadAndVerifyTag(2);
    reader.ReadString(1, key);
    reader.ReadAndVerifyTag(2);
    PropertyValueType value;
    Read(reader, value);
    // Keys arrive in order, so the end is the right hint; a repeated key keeps the later value.
    map.insert_or_assign(map.end(), std::move(key), std::move(value));
  }
}

void WriteSharedPropertyMap(FlatSerializer& writer, const std::shared_ptr<const PropertyMap>& map) {
  writer.WritePod(1, kFlatFlag, std::uint8_t{map != nullptr});
  // An empty map that is not null is written as present with count 0, so the two stay distinct
  // when read back.
  if (map == nullptr) return;
  WriteMarker(writer, 2);
  WritePropertyMap(writer, *map);
}

void ReadOptionalPropertyMap(FlatDeserializer& reader, std::unique_ptr<PropertyMap>& map) {
  map.reset();
  bool present = false;
  reader.ReadPod(1, kFlatFlag, present);
  if (!present) return;
  // Read into a local first, so a failure leaves map null and not half filled.
  auto read = std::make_unique<PropertyMap>();
  reader.ReadAndVerifyTag(2);
  ReadPropertyMap(reader, *read);
  map = std::move(read);
}

void ReadSharedPropertyMap(FlatDeserializer& reader, std::shared_ptr<PropertyMap>& map) {
  std::unique_ptr<PropertyMap> read;
  ReadOptionalPropertyMap(reader, read);
  // Assigned last, so map keeps its old value if reading throws; a null unique_ptr gives a null
  // shared_ptr.
  map = std::move(read);
}

void ReadContainer(FlatDeserializer& reader, std::vector<std::string>& texts) {
  // Each text is itself field 2, so no marker comes first, unlike the identities below.
  ReadVector(reader, texts, [&](std::string& text) { reader.ReadString(2, text); });
}

void ReadContainer(FlatDeserializer& reader, std::vector<AppBackup::ItemUid>& uids) {
  ReadVector(reader, uids, [&](AppBackup::ItemUid& uid) {
    reader.ReadAndVerifyTag(2);
    ReadItemUid(reader, uid);
  });
}

void ReadContainer(FlatDeserializer& reader,
                   std::map<std::uint32_t, std::shared_ptr<PropertyMap>>& maps) {
  const std::uint64_t count = reader.ReadSize(1);
  maps.clear();
  for (std::uint64_t i = 0; i < count; ++i) {
    reader.ReadAndVerifyTag(2);
    std::uint32_t key = 0;
    reader.ReadPod(1, kFlatUInt32, key);
    reader.ReadAndVerifyTag(2);
    // Indexing creates the entry before the read, so an absent map leaves its key with a null
    // pointer, and a repeated key ends with the later map.
    ReadSharedPropertyMap(reader, maps[key]);
  }
}
