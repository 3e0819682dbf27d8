#include "plugin/storage/incremental/records.h"

#include <algorithm>
#include <utility>

#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/file/model/file_object.h"
#include "plugin/file/operations/checked_operations.h"
#include "plugin/file/operations/stream_with_footer.h"
#include "plugin/foundation/errors/error_site.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/text/buffer.h"
#include "plugin/foundation/text/message_format.h"
#include "plugin/serialize/flat_deserializer.h"
#include "plugin/serialize/property_records.h"

namespace AppBackup::Incremental {
namespace {

constexpr std::uint64_t kSiteConstant = 0x5E2B8C03D97A14F6;
// Most item headers fit the first read. Records beyond the last read size are decoded from the
// file instead, where containers reserve little up front: a container of a damaged count reserves
// room for what the bytes in memory could hold, times the size of its elements in memory.
constexpr std::uint32_t kFirstReadBytes = 512;
constexpr std::uint32_t kLastReadBytes = std::uint32_t{1} << 20;
// No element of these containers takes fewer bytes in a record (format 3: a 3-byte element
// marker, then at least two fields of 10 bytes).
constexpr std::uint64_t kSmallestElementBytes = 23;

// A count read from the stream: room is reserved only for what the bytes left could hold, so a
// damaged count costs a read error at the end of the data, never an allocation beyond it.
template <class Element, class ReadElement>
void ReadRecords(FlatDeserializer& reader, std::vector<Element>& elements, ReadElement read) {
  elements.clear();
  const std::uint64_t count = reader.ReadSize(1);
  const std::uint64_t room = reader.ReservableCount(~std::uint64_t{0}) / kSmallestElementBytes;
  elements.reserve(static_cast<std::size_t>(std::min(count, room)));
  for (std::uint64_t i = 0; i < count; ++i) {
    reader.ReadAndVerifyTag(2);
    read(elements.emplace_back());
  }
}

void ReadDescriptor(FlatDeserializer& reader, ItemDescriptor& item) {
  std::uint64_t position = 0;
  std::uint64_t backup_time = 0;
  reader.ReadPod(1, kFlatVarUInt, position);
  reader.ReadPod(2, kFlatUInt64, backup_time);
  reader.ReadString(3, item.name);
  item.position = static_cast<std::int64_t>(position);
  item.backup_time = static_cast<std::int64_t>(backup_time);
}

void ReadBlobRecord(FlatDeserializer& reader, BlobRecord& blob) {
  reader.ReadPod(1, kFlatUInt32, blob.rank);
  reader.ReadAndVerifyTag(2);
  reader.ReadPod(1, kFlatVarUInt, blob.position);
  reader.ReadPod(2, kFlatVarUInt, blob.size);
}

void ReadPropertyMaps(FlatDeserializer& reader,
                      std::map<std::uint32_t, std::shared_ptr<const PropertyMap>>& maps) {
  std::map<std::uint32_t, std::shared_ptr<PropertyMap>> read;
  ReadContainer(reader, read);
  for (auto& [rank, map] : read) {
    // An absent map reads as an empty one: the rank is listed either way.
    maps.emplace_hint(maps.end(), rank,
                      map != nullptr ? std::move(map) : std::make_shared<PropertyMap>());
  }
}

void ReadBlobRecords(FlatDeserializer& reader, std::map<std::uint8_t, BlobRecord>& blobs) {
  const std::uint64_t count = reader.ReadSize(1);
  for (std::uint64_t i = 0; i < count; ++i) {
    reader.ReadAndVerifyTag(2);
    std::uint8_t tag = 0;
    reader.ReadPod(1, kFlatByte, tag);
    reader.ReadAndVerifyTag(2);
    // A tag stored twice keeps the record read last.
    ReadBlobRecord(reader, blobs[tag]);
  }
}

IncrementalItemHeader ReadHeader(FlatDeserializer& reader) {
  if (reader.ContentVersion() > kItemHeaderContentVersion) {
    throw MakeErrorWithTwoNumbers(TARVO_ERROR_SITE_AT(kSiteConstant, "ReadItemHeader", 41),
                                  kFlatVersionError, GetMessageText(kMsgFlatVersionUnsupported),
                                  reader.ContentVersion(), kItemHeaderContentVersion);
  }
  IncrementalItemHeader header;
  reader.ReadPod(1, kFlatUInt32, header.rank);
  reader.ReadAndVerifyTag(2);
  ReadItemUid(reader, header.uid);
  reader.ReadAndVerifyTag(3);
  ReadPropertyMaps(reader, header.properties);
  reader.ReadAndVerifyTag(4);
  ReadBlobRecords(reader, header.blobs);
  reader.ReadAndVerifyTag(5);
  ReadContainer(reader, header.referenced_children);
  reader.ReadAndVerifyTag(6);
  ReadRecords(reader, header.direct_children,
              [&](ItemDescriptor& child) { ReadDescriptor(reader, child); });
  return header;
}

void ReadChainRange(FlatDeserializer& reader, ChainTimeRange& range) {
  std::uint64_t chain = 0;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  reader.ReadPod(1, kFlatVarUInt, chain);
  reader.ReadPod(2, kFlatUInt64, first);
  reader.ReadPod(3, kFlatUInt64, last);
  range.chain_id = static_cast<std::int64_t>(chain);
  range.first_backup_time = static_cast<std::int64_t>(first);
  range.last_backup_time = static_cast<std::int64_t>(last);
}

void ReadRoot(FlatDeserializer& reader, RootItemDescriptor& root) {
  reader.ReadAndVerifyTag(1);
  ReadDescriptor(reader, root.item);
  reader.ReadAndVerifyTag(2);
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  reader.ReadPod(1, kFlatVarUInt, offset);
  reader.ReadPod(2, kFlatVarUInt, size);
  root.data_offset = static_cast<std::int64_t>(offset);
  root.data_size = static_cast<std::int64_t>(size);
  root.archive_version = kDefaultArchiveVersion;
  if (reader.ContentVersion() < kBunchMetaNamesContentVersion) return;
  reader.ReadPod(3, kFlatUInt32, root.archive_version);
  reader.ReadAndVerifyTag(4);
  ReadContainer(reader, root.property_names);
}

void ReadMeta(FlatDeserializer& reader, BunchMeta& meta) {
  meta.chains.clear();
  meta.roots.clear();
  reader.ReadAndVerifyTag(1);
  ReadRecords(reader, meta.chains, [&](ChainTimeRange& range) { ReadChainRange(reader, range); });
  reader.ReadAndVerifyTag(2);
  ReadRecords(reader, meta.roots, [&](RootItemDescriptor& root) { ReadRoot(reader, root); });
}

void ReadFooterRecord(FlatDeserializer& reader, BunchFooter& footer) {
  reader.ReadPod(1, kFlatVarUInt, footer.meta_position);
  reader.ReadAndVerifyTag(2);
  ReadRecords(reader, footer.encrypted_ranges, [&](EncryptedRange& range) {
    reader.ReadPod(1, kFlatVarUInt, range.begin);
    reader.ReadPod(2, kFlatVarUInt, range.end);
  });
}

// Reads a record from the file's position through memory: the deserializer reading the file
// field by field costs a file call for every few bytes. A first guess of the record's size is read
// in one call; a record running past it is read again with twice the bytes, until the file ends
// or the last read size, past which `decode_file` reads it from the file.
template <class Decode, class DecodeFile>
auto ReadThroughMemory(ri_file& file, Decode decode, DecodeFile decode_file) {
  if (file.HasError()) {
    // As the deserializer reports a file that already holds an error.
    FlatDeserializer reader(file, kFlatConvertStrings);
  }
  const std::uint64_t start = file.SeekRel(0);
  if (file.HasError()) throw TakeFileObjectError(file);
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t wanted = kFirstReadBytes;; wanted *= 2) {
    bytes.resize(wanted);
    CheckedSeek(TARVO_ERROR_SITE(kSiteConstant), file, start);
    const std::uint32_t done =
        CheckedReadUpTo(TARVO_ERROR_SITE(kSiteConstant), file, bytes.data(), wanted);
    try {
      return decode(bytes.data(), done);
    } catch (const Common::Error& error) {
      const bool cut_short = done == wanted && error.GetCode() == kFileEndReached;
      if (!cut_short) throw;
    }
    if (wanted >= kLastReadBytes) {
      CheckedSeek(TARVO_ERROR_SITE(kSiteConstant), file, start);
      return decode_file(file);
    }
  }
}

}  // namespace

IncrementalItemHeader ReadItemHeader(ri_file& file) {
  return ReadThroughMemory(
      file, [](const void* data, std::size_t size) { return ReadItemHeader(data, size); },
      [](ri_file& source) {
        FlatDeserializer reader(source, kFlatConvertStrings);
        return ReadHeader(reader);
      });
}

IncrementalItemHeader ReadItemHeader(const void* data, std::size_t size) {
  FlatDeserializer reader(data, size, kFlatConvertStrings);
  return ReadHeader(reader);
}

void ReadBunchMeta(ri_file& file, BunchMeta& meta) {
  ReadThroughMemory(
      file,
      [&](const void* data, std::size_t size) {
        ReadBunchMeta(data, size, meta);
        return true;
      },
      [&](ri_file& source) {
        FlatDeserializer reader(source, kFlatConvertStrings);
        ReadMeta(reader, meta);
        return true;
      });
}

void ReadBunchMeta(const void* data, std::size_t size, BunchMeta& meta) {
  FlatDeserializer reader(data, size, kFlatConvertStrings);
  ReadMeta(reader, meta);
}

void ReadBunchFooter(ri_file& file, BunchFooter& footer) {
  const std::unique_ptr<Buffer> bytes = ReadFooter(file);
  const std::uint32_t size =
      CheckedNumericCast(TARVO_ERROR_SITE(kSiteConstant), bytes->GetDataSize());
  ReadBunchFooter(bytes->GetData(), size, footer);
}

void ReadBunchFooter(const void* data, std::size_t size, BunchFooter& footer) {
  FlatDeserializer reader(data, size, kFlatConvertStrings);
  ReadFooterRecord(reader, footer);
}

}  // namespace AppBackup::Incremental
