// `MetadataManager`: writes one session of an output archive into the metadata stream: the session
// start, the item tree records of changed items (postponing the subtrees of items still in use),
// invalidations, links, sizes, key-value and unit-information records, synchronisation and revert
// markers and the finish. Records go into metadata sub-streams of block type 0x80; the archive
// answers the item-state questions. One thread, no lock. A call in the wrong section state is
// 0x1703E9 and writes nothing; a flushed sub-stream whose writer failed is 0x1703ED.
//
// Item tree record (tag 64): u64 tree root id, u32 chain length, the ancestor chain {u64 id, u32
// length, item record} top first (empty under the root), then the children part: u32 8N, N u64
// ids, then per id u32 S and, when S > 0, the child's item record and its own children part.
// Item record: the resident attribute table; u32 NL, per nonresident attribute {u32 id, u32 PL,
// 20-byte parts, u32 KL, 20-byte key points}; the hash location {u32 offset in unit, u64 unit
// offset, u32 raw size} or the single u32 0xFFFFFFFF.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "plugin/archive/block/output_stream_manager.h"
#include "plugin/archive/block/output_streams.h"
#include "plugin/archive/internal/model/item_support.h"

namespace ArchiveApi {

class OutputArchive;
class OutputItem;

inline constexpr uint16_t kRecordHeader = 1;
inline constexpr uint16_t kRecordFinish = 8;
inline constexpr uint16_t kRecordFinishWithError = 10;
inline constexpr uint16_t kRecordSync = 12;
inline constexpr uint16_t kRecordBlockEnd = 14;
inline constexpr uint16_t kRecordItemTree = 64;
inline constexpr uint16_t kRecordSessionId = 66;
inline constexpr uint16_t kRecordSessionInfo = 67;
inline constexpr uint16_t kRecordInvalidatedIds = 72;
inline constexpr uint16_t kRecordAttributeCounts = 74;
inline constexpr uint16_t kRecordLinks = 80;
inline constexpr uint16_t kRecordStreamSizes = 96;
inline constexpr uint16_t kRecordUnitInfo = 112;
inline constexpr uint16_t kRecordProperties = 128;
inline constexpr uint16_t kRecordHighWaterMark = 144;
inline constexpr uint16_t kDefaultFormatNumber = 517;
// A sub-stream takes invalidated ids up to this position.
inline constexpr uint32_t kInvalidatedIdsLimit = 0x1A0000;

class MetadataManager {
 public:
  MetadataManager(OutputArchive& archive, OutputStreamManager& metadata, OutputStreamManager& data);
  ~MetadataManager();

  void DoStart(uint64_t creation_time, int16_t time_zone_bias, bool sparse);
  void DoStartSynchro();
  void DoInvalidateItems();
  void DoSynchro(uint64_t last_item_id);
  void DoRevertLastBlock();
  void DoLinks();
  void DoKeyValueStorage();
  void DoStreamSizes();
  void DoUnitInfo();
  // Tag-112 records of the units `units` yields (a copied archive's units), each record in a
  // sub-stream of its own.
  void DoUnitsInfoRecords(UnitInfoSource& units);
  void DoEndMetadataBlock();
  void FlushCurrentStream();
  void DoFinish(uint64_t last_item_id, bool write);
  // The item trees below `item`; `intermediate` also writes the links, sizes, key-value and unit
  // records and flushes the metadata stream with `flush_files`.
  void DoMetadataTree(OutputItem& item, bool intermediate, bool flush_files);

  uint64_t GetHighWaterMark() const { return high_water_mark_; }

 private:
  RandomOutputStream& Current();
  void ReleaseCurrent();
  void CheckSection(bool open);
  void WriteTag(uint16_t tag);
  uint32_t ReserveLength();
  void WriteLengthField(uint32_t field);
  void Put(const void* bytes, uint32_t size);
  void PutU16(uint16_t value);
  void PutU32(uint32_t value);
  void PutU64(uint64_t value);
  void FlushAndReport();
  void WriteItemRecord(OutputItem& item);
  void WriteNonresidentSection(OutputItem& item);
  void WriteHashLocation(OutputItem& item);
  void OutputMetadataTreeRoot(OutputItem& root, bool intermediate);
  bool FilterTreeRoot(OutputItem& root);
  void OutputMetadataChildren(OutputItem& top);
  std::pair<size_t, size_t> WriteChildList(OutputItem& parent);

  OutputArchive& archive_;
  OutputStreamManager& metadata_;
  OutputStreamManager& data_;
  std::unique_ptr<RandomOutputStream> current_;
  std::unique_ptr<LinkCollector> links_;
  std::deque<OutputItem*> pending_roots_;
  // The child ids being written at every level the tree walk is in, innermost last. One vector
  // that keeps its room: a folder's list, allocated afresh, is large enough to make the heap
  // consolidate its free small chunks each time.
  std::vector<uint64_t> to_write_;
  // Where each item's resident attribute table is put together.
  std::vector<uint8_t> resident_table_;
  bool section_open_ = false;
  uint64_t high_water_mark_ = 0;
};

// The error the stream writer holds for the manager's stream.
Common::Error GetWriterError(OutputStreamManager& manager);

// Minutes of the bias in milliseconds, truncated toward zero.
int16_t GetTimeZoneBiasMinutes(int64_t bias_milliseconds);

}  // namespace ArchiveApi
