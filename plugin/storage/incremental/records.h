// The records of an Incremental meta stream, as this storage reads them: item headers
// (`ReadItemHeader`), the bunch meta record (`ReadBunchMeta`) and the footer (`ReadBunchFooter`).
// The system writes none of them; the layouts below bind any writer.
//
// Every record is a complete flat record (plugin/serialize/flat_format.h) whose fields follow in
// tag order. "n: code c" is field n of type code c in the full size class; "<n>" is the tag
// marker n that opens a nested record or a container; a container is its count (field 1, code 3,
// any size class) and each element after marker <2>; a map entry is <2>, the key as field 1, <2>,
// the value. Texts are code 5 or 10 (converted on reading).
//
//   item header (content version 0 to 2):
//     1: code 2 rank | <2> item uid | <3> map rank (code 2) -> optional property map |
//     <4> map blob tag (code 1) -> BlobRecord | <5> container of item uids |
//     <6> container of ItemDescriptor
//   BlobRecord:          1: code 2 rank | <2> {1: code 3 position, 2: code 3 size}
//   ItemDescriptor:      1: code 3 position | 2: code 4 backup time | 3: text name
//   bunch meta:          <1> container of ChainTimeRange | <2> container of RootItemDescriptor
//   ChainTimeRange:      1: code 3 chain id | 2: code 4 first time | 3: code 4 last time
//   RootItemDescriptor:  <1> ItemDescriptor | <2> {1: code 3 data offset, 2: code 3 data size} |
//                        content version 3 and up: 3: code 2 archive version |
//                        <4> container of 8-bit texts (property names, id = index)
//   footer:              1: code 3 meta position | <2> container of EncryptedRange
//   EncryptedRange:      1: code 3 begin | 2: code 3 end
//
// The meta stream ends with the footer record and an 8-byte little-endian trailer, its length.
//
// Readers are plain functions without state; failures are thrown `Common::Error`s of the flat
// deserializer and of the file, and 0x15d0836 for an item header above content version 2. A
// failed read leaves no result the caller may use. Counts are never trusted for allocation.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plugin/values/item_uid.h"
#include "plugin/values/property_map.h"

class ri_file;

namespace AppBackup::Incremental {

// The highest content version of an item header this reader accepts.
inline constexpr std::uint8_t kItemHeaderContentVersion = 2;
// Root descriptors carry archive version and property names from this content version on.
inline constexpr std::uint8_t kBunchMetaNamesContentVersion = 3;
// The archive version of a root descriptor that does not carry one.
inline constexpr std::uint32_t kDefaultArchiveVersion = 2;

// Where a blob of an item lies in its chain's blob file.
struct BlobRecord {
  std::uint32_t rank = 0;
  std::uint64_t position = 0;
  std::uint64_t size = 0;
  friend bool operator==(const BlobRecord&, const BlobRecord&) = default;
};
using BlobLocation = BlobRecord;

// An item whose header lies in a meta stream of the storage.
struct ItemDescriptor {
  std::int64_t position = 0;  // of the item header in the meta stream
  std::int64_t backup_time = 0;
  std::u16string name;
  friend bool operator==(const ItemDescriptor&, const ItemDescriptor&) = default;
};

struct IncrementalItemHeader {
  std::uint32_t rank = 0;
  ItemUid uid;
  // Shared so that copies of a header share them; never changed after reading.
  std::map<std::uint32_t, std::shared_ptr<const PropertyMap>> properties;
  std::map<std::uint8_t, BlobRecord> blobs;
  std::vector<ItemUid> referenced_children;  // full paths of items of other backups
  std::vector<ItemDescriptor> direct_children;
};

// The backup times a chain covers, both ends included, compared as signed numbers.
struct ChainTimeRange {
  std::int64_t chain_id = 0;
  std::int64_t first_backup_time = 0;
  std::int64_t last_backup_time = 0;
  bool Covers(std::int64_t time) const {
    return first_backup_time <= time && time <= last_backup_time;
  }
  friend bool operator==(const ChainTimeRange&, const ChainTimeRange&) = default;
};
using ChainEntry = ChainTimeRange;

// One backup: its root item and where its data lies in the chain's files.
struct RootItemDescriptor {
  ItemDescriptor item;
  std::int64_t data_offset = 0;
  std::int64_t data_size = 0;  // 0: up to the end of the chain's files
  std::uint32_t archive_version = kDefaultArchiveVersion;
  std::vector<std::string> property_names;  // the name at index i has id i; empty: no name
  friend bool operator==(const RootItemDescriptor&, const RootItemDescriptor&) = default;
};

struct BunchMeta {
  std::vector<ChainTimeRange> chains;
  std::vector<RootItemDescriptor> roots;
};

// A window [begin, end) of the meta stream that holds one encrypted stream.
struct EncryptedRange {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  friend bool operator==(const EncryptedRange&, const EncryptedRange&) = default;
};

struct BunchFooter {
  std::uint64_t meta_position = 0;
  std::vector<EncryptedRange> encrypted_ranges;  // ascending, not overlapping
};

// The item header at the file's position; the position afterwards is unspecified.
IncrementalItemHeader ReadItemHeader(ri_file& file);
// The bunch meta record at the file's position into `meta`, whose lists are emptied first.
void ReadBunchMeta(ri_file& file, BunchMeta& meta);
// The footer before the stream's trailer. The file's position is moved.
void ReadBunchFooter(ri_file& file, BunchFooter& footer);

// The same records from bytes in memory.
IncrementalItemHeader ReadItemHeader(const void* data, std::size_t size);
void ReadBunchMeta(const void* data, std::size_t size, BunchMeta& meta);
void ReadBunchFooter(const void* data, std::size_t size, BunchFooter& footer);

}  // namespace AppBackup::Incremental
