/*
 * Converts an ArchiveSessionInfo to and from a tagged binary record that is kept as one property
 * of a session item. Writing and parsing go through the fields in the same fixed order, so a
 * change to one side needs the same change on the other. Two versions shape the bytes: the format
 * version, derived from the archive version, selects the encoding, and the content version decides
 * which optional fields are present. The parser takes both from the record itself, so its callers
 * pass only the bytes.
 */
#include "plugin/items/session_info.h"

#include <cstring>
#include <limits>
#include <utility>

#include "plugin/file/model/file_errors.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/items/session_constants.h"
#include "plugin/serialize/flat_deserializer.h"
#include "plugin/serialize/flat_serializer.h"
#include "plugin/serialize/property_records.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0x51E2C0A93D7B4F16;

// Tags of the record.
constexpr std::uint8_t kArchiversPart = 1;
// The tag values are part of the stored bytes: renumbering one makes existing records unreadable.
// Constants ending in Part are written as a bare marker ahead of a nested structure, the others
// together with their value.
constexpr std::uint8_t kCompressionTag = 2;
constexpr std::uint8_t kEncryptionTag = 3;
constexpr std::uint8_t kEncryptionInfoTag = 4;
constexpr std::uint8_t kFlagTag = 5;
constexpr std::uint8_t kPropertiesPart = 6;
constexpr std::uint8_t kTextTag = 7;
constexpr std::uint8_t kArchiveVersionTag = 8;
constexpr std::uint8_t kGuidPart = 9;
// Tags of an archiver entry.
constexpr std::uint8_t kEntryNameTag = 1;
constexpr std::uint8_t kEntryNumberTag = 2;
constexpr std::uint8_t kEntryPropertiesPart = 3;
constexpr std::uint8_t kEntryTypeNameTag = 4;

// Content versions from which the optional fields exist.
constexpr std::uint8_t kArchiveVersionSince = 2;
// Besides the guid, this version also brings in the type name of each archiver entry.
constexpr std::uint8_t kGuidSince = 7;

// The fewest bytes an archiver entry takes: marker 2, an empty name, the number, marker 3 and an
// absent property map.
constexpr std::uint64_t kSmallestEntryFormat3 = 3 + 3 + 6 + 3 + 3;
// These sums, 18 and 47 bytes, leave out the type name, because entries below content version 7
// lack it. They must remain lower bounds: a value too large would reject valid records.
constexpr std::uint64_t kSmallestEntryWide = 10 + 10 + 10 + 10 + 7;

// Archive versions 0 and 1 give format 1, versions 2 to 7 give format 2, and 8 or more give format
// 3.
std::uint8_t FormatVersionFor(std::uint32_t archive_version) {
  if (archive_version > 7) return 3;
  if (archive_version > 1) return 2;
  return 1;
}

std::uint32_t CheckedCount(std::size_t count) {
  // Guards the narrowing below: without it, a size of 2^32 + 1 would be written as 1 and the
  // record would no longer match its contents.
  TARVO_CHECK(count <= std::numeric_limits<std::uint32_t>::max(), kSiteConstant);
  return static_cast<std::uint32_t>(count);
}

void WriteEntry(FlatSerializer& writer, const ArchiverEntry& entry) {
  writer.Write(kEntryNameTag, entry.ArchiverName);
  writer.WritePod(kEntryNumberTag, kFlatUInt32, entry.Number);
  writer.WriteByteField(kEntryPropertiesPart);
  WriteSharedPropertyMap(writer, entry.Properties);
  // The condition must equal the one in ReadEntry; otherwise the reader would take the next
  // entry's marker for this field, or the reverse.
  if (writer.ContentVersion() >= kGuidSince) writer.Write(kEntryTypeNameTag, entry.ArchiveTypeName);
}

void ReadEntry(FlatDeserializer& reader, ArchiverEntry& entry) {
  reader.ReadString(kEntryNameTag, entry.ArchiverName);
  reader.ReadPod(kEntryNumberTag, kFlatUInt32, entry.Number);
  reader.ReadAndVerifyTag(kEntryPropertiesPart);
  ReadSharedPropertyMap(reader, entry.Properties);
  if (reader.ContentVersion() >= kGuidSince)
    reader.ReadString(kEntryTypeNameTag, entry.ArchiveTypeName);
}

void ReadArchivers(FlatDeserializer& reader, std::vector<ArchiverEntry>& archivers) {
  const std::uint64_t count = reader.ReadSize(1);
  // The count comes from archive bytes: refuse one the remaining bytes cannot hold before
  // reserving room for it.
  const std::uint64_t left = reader.ReservableCount(std::numeric_limits<std::uint64_t>::max());
  const std::uint64_t smallest =
      reader.FormatVersion() == 3 ? kSmallestEntryFormat3 : kSmallestEntryWide;
  // Dividing avoids the overflow that count * smallest could cause. With 100 bytes left in format
  // 3, 100 / 18 = 5, so a count of 6 is refused.
  if (count > left / smallest) throw MakeShortReadError();
  // The old entries are dropped only after the count has passed the check, so a refused count
  // leaves the vector as it was.
  archivers.clear();
  archivers.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    ArchiverEntry& entry = archivers.emplace_back();
    // Matches the marker 2 that SerializeSessionInfo puts before each entry.
    reader.ReadAndVerifyTag(2);
    ReadEntry(reader, entry);
  }
}

void ReadGuid(FlatDeserializer& reader, Core::Optional<Common::Guid>& guid) {
  // Clears first, so a record without a guid does not leave the caller's earlier value in place.
  guid.Reset();
  bool present = false;
  reader.ReadPod(1, kFlatFlag, present);
  if (!present) return;
  reader.ReadAndVerifyTag(2);
  PropertyBytes bytes;
  reader.ReadBlob(1, kFlatBlock, bytes);
  // The length comes from the record, and the copy below reads exactly sizeof(Common::Guid) bytes,
  // so a shorter block would be read past its end.
  if (bytes.size() != sizeof(Common::Guid)) {
    ThrowExpressionError(TARVO_ERROR_SITE(kSiteConstant), "size == sizeof(Common::Guid)");
  }
  Common::Guid value;
  // The guid is stored as its raw memory image, just as the writer passes it, with no conversion
  // of its fields.
  std::memcpy(&value, bytes.data(), sizeof(value));
  guid = value;
}

}  // namespace

PropertyBytes SerializeSessionInfo(const ArchiveSessionInfo& info) {
  const std::uint8_t format = FormatVersionFor(info.ArchiveVersion);
  // Strings are written as UTF-8 only in format 3: archive version 8 sets the flag, archive
  // version 7 gives format 2 and no flags.
  FlatSerializer writer(format, static_cast<std::uint8_t>(info.ContentVersion),
                        format == 3 ? kFlatUtf8Strings : 0);
  writer.Reset();
  writer.WriteByteField(kArchiversPart);
  writer.WriteUInt32(1, CheckedCount(info.Archivers.size()));
  for (const ArchiverEntry& entry : info.Archivers) {
    writer.WriteByteField(2);
    WriteEntry(writer, entry);
  }
  writer.WritePod(kCompressionTag, kFlatUInt32, info.CompressionLevel);
  writer.WritePod(kEncryptionTag, kFlatUInt32, info.Encryption);
  writer.WriteBuffer(kEncryptionInfoTag, kFlatBlock, info.EncryptionInfo.data(),
                     CheckedCount(info.EncryptionInfo.size()));
  writer.WritePod(kFlagTag, kFlatFlag, std::uint8_t{info.Flag});
  writer.WriteByteField(kPropertiesPart);
  WriteSharedPropertyMap(writer, info.Properties);
  writer.Write(kTextTag, info.Text);
  // Optional fields go at the end in order of the version that introduced them, so an older record
  // is simply one that stops earlier.
  if (writer.ContentVersion() >= kArchiveVersionSince) {
    writer.WritePod(kArchiveVersionTag, kFlatUInt32, info.ArchiveVersion);
  }
  if (writer.ContentVersion() >= kGuidSince) {
    writer.WriteByteField(kGuidPart);
    // The presence flag is written even when there is no guid, since the reader expects it from
    // this version on; the marker and the block follow only if it is set.
    writer.WritePod(1, kFlatFlag, std::uint8_t{info.Guid.HasValue()});
    if (info.Guid.HasValue()) {
      writer.WriteByteField(2);
      writer.WriteBuffer(1, kFlatBlock, &info.Guid.Get(), sizeof(Common::Guid));
    }
  }
  PropertyBytes bytes = writer.TakeResult();
  return bytes;
}

void WriteSessionInfoProperty(const ArchiveSessionInfo& info, PropertyMap& properties) {
  // Replaces a record already stored under this key; a plain insert would keep the old one.
  properties.insert_or_assign(kArchiveSessionInfoProperty, SerializeSessionInfo(info));
}

// Fields are filled in one after another, so if a read raises an error midway, info holds a mix of
// new and earlier values.
void ParseSessionInfo(const PropertyBytes& bytes, ArchiveSessionInfo& info) {
  FlatDeserializer reader(bytes.data(), bytes.size(), kFlatConvertStrings);
  reader.ReadAndVerifyTag(kArchiversPart);
  ReadArchivers(reader, info.Archivers);
  reader.ReadPod(kCompressionTag, kFlatUInt32, info.CompressionLevel);
  reader.ReadPod(kEncryptionTag, kFlatUInt32, info.Encryption);
  reader.ReadBlob(kEncryptionInfoTag, kFlatBlock, info.EncryptionInfo);
  reader.ReadPod(kFlagTag, kFlatFlag, info.Flag);
  reader.ReadAndVerifyTag(kPropertiesPart);
  ReadSharedPropertyMap(reader, info.Properties);
  reader.ReadString(kTextTag, info.Text);
  const std::uint8_t content_version = reader.ContentVersion();
  if (content_version < kArchiveVersionSince) {
    // A record of content version 1 ends after the text and has no archive version to read, so 1
    // is assumed.
    info.ArchiveVersion = 1;
    info.ContentVersion = content_version;
    return;
  }
  reader.ReadPod(kArchiveVersionTag, kFlatUInt32, info.ArchiveVersion);
  info.ContentVersion = content_version;
  // Content versions 2 to 6 end here, with the archive version as their last field.
  if (content_version < kGuidSince) return;
  reader.ReadAndVerifyTag(kGuidPart);
  ReadGuid(reader, info.Guid);
}

}  // namespace AppBackup
