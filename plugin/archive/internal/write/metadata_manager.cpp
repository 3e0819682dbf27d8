/*
 * Turns the state of an output archive into metadata records, most of them a tag, a reserved
 * length field and a body whose size is filled in afterwards. Bytes go to one open sub-stream that
 * is made on first use and dropped when flushed. A tree write takes roots from a queue, lists
 * their changed children and writes each child's record with its own subtree nested inside. On the
 * way it collects links, raises the high water mark and notes attributes cut short, so the link,
 * size and attribute count records have to come after the trees that feed them. A flush that
 * reports its offset lets the archive commit where the written items landed.
 */
#include "plugin/archive/internal/write/metadata_manager.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/block/flush_offset_holder.h"
#include "plugin/archive/block/key_value_storage.h"
#include "plugin/archive/block/stream_writer.h"
#include "plugin/archive/internal/item_tree_walk.h"
#include "plugin/archive/internal/model/input_archive.h"
#include "plugin/archive/internal/write/output_archive.h"
#include "plugin/archive/internal/write/output_item.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/foundation/system/little_endian.h"

namespace ArchiveApi {
namespace {

constexpr uint64_t kSiteConstant = 0x2F94C1A7E86B05D3;
constexpr uint8_t kMetadataBlockType = 0x80;
constexpr uint8_t kRevertBlockType = 0x10;
constexpr size_t kSessionInfoZeroBytes = 30;

// Appends little-endian fields to one random output stream; a short write is 0x1703ED.
class RecordWriter {
 public:
  explicit RecordWriter(RandomOutputStream& stream) : stream_(stream) {}
  // A size of 0 never reaches the stream, so an empty body may come with any pointer.
  void Put(const void* bytes, uint32_t size) {
    if (size != 0 && stream_.Write(bytes, size) != size) {
      throw MakeWriteError(TARVO_ERROR_SITE(kSiteConstant), {});
    }
  }
  // The width on disk is the width of T, so a caller passing an int expression must name the type:
  // `sparse ? 1 : 0` alone would take four bytes instead of two. Negative values are sign-extended
  // and then cut to their low bytes, so a bias of -60 is stored as C4 FF.
  template <typename T>
  void Number(T value) {
    uint8_t bytes[sizeof(T)];
    PutLittleEndian(bytes, static_cast<uint64_t>(value), sizeof(T));
    Put(bytes, sizeof(T));
  }
  uint32_t Reserve() { return stream_.Reserve(4); }
  // The field holds the bytes written after it.
  void Fill(uint32_t field) {
    uint8_t bytes[4];
    // The size is taken at the moment of the call, so a field has to be filled before anything
    // that follows its body is written. With the field at 10 and the position at 38, the body is
    // 38 - 10 - 4 = 24 bytes.
    PutLittleEndian(bytes, stream_.GetPosition() - field - 4, 4);
    if (stream_.WriteTo(field, bytes, 4) != 4) {
      SafeAssertFailed("result || !\"Failed write size to stream\"", __FILE__, __LINE__);
    }
  }

 private:
  RandomOutputStream& stream_;
};

// RFC 4122 order: the three leading fields big-endian, the last eight bytes as they are.
std::array<uint8_t, 16> GuidBytes(const Common::Guid& guid) {
  std::array<uint8_t, 16> bytes{};
  // The shift runs 24, 16, 8, 0, so 0x00112233 becomes 00 11 22 33.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(guid.data1 >> (24 - 8 * i));
  bytes[4] = static_cast<uint8_t>(guid.data2 >> 8);
  bytes[5] = static_cast<uint8_t>(guid.data2);
  bytes[6] = static_cast<uint8_t>(guid.data3 >> 8);
  bytes[7] = static_cast<uint8_t>(guid.data3);
  std::copy(std::begin(guid.data4), std::end(guid.data4), bytes.begin() + 8);
  return bytes;
}

bool IsValidMark(const std::shared_ptr<Mark>& mark) { return mark && mark->IsValid(); }

}  // namespace

// The writer keeps its errors per output file, so they are asked for by the file behind the
// manager; another kind of manager answers with its own error.
Common::Error GetWriterError(OutputStreamManager& manager) {
  if (auto* impl = dynamic_cast<OutputStreamManagerImpl*>(&manager)) {
    return impl->GetWriter().GetStreamError(impl->GetOutputFile());
  }
  return manager.GetError();
}

// For example, -5400000 gives -90 and -90000 gives -1, not -2.
int16_t GetTimeZoneBiasMinutes(int64_t bias_milliseconds) {
  return static_cast<int16_t>(bias_milliseconds / 60000);
}

MetadataManager::MetadataManager(OutputArchive& archive, OutputStreamManager& metadata,
                                 OutputStreamManager& data)
    : archive_(archive), metadata_(metadata), data_(data) {}

MetadataManager::~MetadataManager() = default;

// Any write after a flush opens a new sub-stream here. Callers that use `current_` directly must
// have written something, or called this, since the last release.
RandomOutputStream& MetadataManager::Current() {
  if (!current_) current_ = metadata_.CreateRandomStream(kMetadataBlockType, false);
  return *current_;
}

void MetadataManager::ReleaseCurrent() { current_.reset(); }

// DoStart and DoStartSynchro need a closed section and open it; DoSynchro and DoFinish close it,
// and so does a tree write that fails with an archive error. Callers check before their first
// write.
void MetadataManager::CheckSection(bool open) {
  if (section_open_ != open) throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
}

void MetadataManager::WriteTag(uint16_t tag) { RecordWriter(Current()).Number(tag); }
// The returned position belongs to the sub-stream open now. It must be filled before that
// sub-stream is flushed, or the length would land in the next one.
uint32_t MetadataManager::ReserveLength() { return Current().Reserve(4); }
void MetadataManager::WriteLengthField(uint32_t field) { RecordWriter(Current()).Fill(field); }
void MetadataManager::Put(const void* bytes, uint32_t size) {
  RecordWriter(Current()).Put(bytes, size);
}
void MetadataManager::PutU16(uint16_t value) { RecordWriter(Current()).Number(value); }
void MetadataManager::PutU32(uint32_t value) { RecordWriter(Current()).Number(value); }
void MetadataManager::PutU64(uint64_t value) { RecordWriter(Current()).Number(value); }

// Writes the session id, header and session info into a sub-stream of their own, separate from the
// one later records use. The header has no length field: its body is a fixed 14 bytes, made of the
// u16 format, u64 creation time, 16-bit bias and u16 sparse flag.
void MetadataManager::DoStart(uint64_t creation_time, int16_t time_zone_bias, bool sparse) {
  CheckSection(false);
  section_open_ = true;
  std::unique_ptr<RandomOutputStream> start =
      metadata_.CreateRandomStream(kMetadataBlockType, !archive_.IsMetadataCompressed());
  RecordWriter out(*start);
  Common::Guid guid;
  if (!archive_.GetEnvironment().generate_guid(guid)) {
    throw MakeWriteError(TARVO_ERROR_SITE(kSiteConstant), {});
  }
  out.Number(kRecordSessionId);
  uint32_t field = out.Reserve();
  const std::array<uint8_t, 16> guid_bytes = GuidBytes(guid);
  out.Put(guid_bytes.data(), 16);
  out.Fill(field);

  const uint16_t format = archive_.GetFormatNumber();
  out.Number(kRecordHeader);
  // An archive that names no format, number 0, is written as the default.
  out.Number<uint16_t>(format == 0 ? kDefaultFormatNumber : format);
  out.Number(creation_time);
  out.Number(time_zone_bias);
  out.Number<uint16_t>(sparse ? 1 : 0);

  out.Number(kRecordSessionInfo);
  field = out.Reserve();
  // Bit 0 is the session flag and bit 1 says that the metadata is not compressed, so an
  // uncompressed archive with the flag set stores 3.
  uint64_t flags = archive_.GetSessionFlag() ? 1 : 0;
  if (!archive_.IsMetadataCompressed()) flags |= 2;
  out.Number(flags);
  out.Number(archive_.GetDataPaddingUnit());
  out.Number<uint32_t>(0);
  out.Number(archive_.GetSchemaNumber());
  // The zeros lie inside the length field, so they count as part of the session info body.
  const uint8_t zeros[kSessionInfoZeroBytes] = {};
  out.Put(zeros, sizeof(zeros));
  out.Fill(field);
  // The start records are flushed before the sub-stream for the rest of the section is created.
  start->Flush();
  Current();
}

void MetadataManager::DoStartSynchro() {
  CheckSection(false);
  section_open_ = true;
}

// Writes the invalidated ids, split over as many sub-streams as they need, then one record with
// the attribute part counts. With neither at hand it writes nothing.
void MetadataManager::DoInvalidateItems() {
  CheckSection(true);
  OutputInvalidateSuppImpl& support = archive_.GetInvalidateSupp();
  const std::vector<uint64_t> ids(support.GetInvalidated().begin(), support.GetInvalidated().end());
  size_t written = 0;
  // Each round writes what fits and then flushes, so the last sub-stream of ids is flushed as well
  // and the counts below start in a new one. With no ids the loop does not run and the counts join
  // the sub-stream already open.
  while (written < ids.size()) {
    const uint32_t position = Current().GetPosition();
    // A sub-stream already past the limit takes no ids. It is flushed as it is, and the next round
    // starts on a new one; without this check the unsigned subtraction below would wrap around.
    if (position <= kInvalidatedIdsLimit) {
      // From position 0 the room is 0x1A0000 / 8 = 212992 ids, so 300000 ids take two records:
      // 212992 and 87008. The tag and length field are not counted in the room.
      const size_t room = (kInvalidatedIdsLimit - position) / 8;
      const size_t count = std::min(ids.size() - written, room);
      if (count > 0) {
        WriteTag(kRecordInvalidatedIds);
        const uint32_t field = ReserveLength();
        std::vector<uint8_t> bytes(count * 8);
        for (size_t i = 0; i < count; ++i) PutLittleEndian(&bytes[i * 8], ids[written + i], 8);
        Put(bytes.data(), static_cast<uint32_t>(bytes.size()));
        WriteLengthField(field);
        written += count;
      }
    }
    current_->Flush();
    ReleaseCurrent();
  }
  if (support.GetAttributesCounts().empty()) return;
  WriteTag(kRecordAttributeCounts);
  const uint32_t field = ReserveLength();
  for (const auto& [id, counts] : support.GetAttributesCounts()) {
    PutU64(id);
    PutU32(static_cast<uint32_t>(counts.size()));
    // `index` is the attribute's place in the item's list, not its id, and `count` is how many of
    // its parts were written; WriteNonresidentSection supplies both.
    for (const auto& [index, count] : counts) {
      PutU32(index);
      PutU32(count);
    }
  }
  WriteLengthField(field);
}

// Ends the section with a tag and the last item id, without a length field. Unlike FlushAndReport,
// this flush neither waits for an offset nor commits linkage.
void MetadataManager::DoSynchro(uint64_t last_item_id) {
  CheckSection(true);
  WriteTag(kRecordSync);
  PutU64(last_item_id);
  current_->Flush();
  ReleaseCurrent();
  section_open_ = false;
}

void MetadataManager::DoRevertLastBlock() {
  CheckSection(false);
  // The sub-stream is flushed empty: its block type alone is the marker.
  metadata_.CreateRandomStream(kRevertBlockType, false)->Flush();
}

// Writes one record per policy that has links: the policy, the pairs sorted by item, the same
// pairs turned round and sorted by linked item, and the position of each linked item. Without a
// collector, so with no tree written since the last call, it does nothing.
void MetadataManager::DoLinks() {
  CheckSection(true);
  if (!links_) return;
  Current();
  LinkHelper& input_links = archive_.GetUsedInputArchive().GetLinkSupport();
  using Pair = std::pair<uint64_t, uint64_t>;
  struct Position {
    uint64_t id;
    TinyPosition at;
  };
  for (uint32_t i = 0; i < links_->GetLinkPolicyCount(); ++i) {
    const uint16_t policy = links_->GetLinkPolicy(i);
    const std::vector<CollectedLink>& entries = links_->GetLinkCollection(policy);
    if (entries.empty()) continue;
    std::vector<Pair> forward, reversed;
    std::vector<Position> positions;
    for (const CollectedLink& link : entries) {
      forward.emplace_back(link.item_id, link.linked_item_id);
      reversed.emplace_back(link.linked_item_id, link.item_id);
      // The input archive is asked first. A block known there without an offset inside it is an
      // error, not a reason to look further; only an item with no block there is looked up among
      // those of the output archive.
      TinyPosition at = input_links.ToTiny(link.linked_item_id);
      if (at.block_offset != kInvalidBlockOffset && at.offset == kInvalidOffsetInBlock) {
        throw MakeLinkedPositionUnknownError(TARVO_ERROR_SITE(kSiteConstant), link.linked_item_id);
      }
      if (at.block_offset == kInvalidBlockOffset) {
        at = archive_.GetLinkHelper().ToTiny(link.linked_item_id);
        if (at.block_offset == kInvalidBlockOffset || at.offset == kInvalidOffsetInBlock) {
          throw MakeLinkedPositionUnknownError(TARVO_ERROR_SITE(kSiteConstant),
                                               link.linked_item_id);
        }
      }
      // One position is added per link, so an item linked from two others is listed twice.
      positions.push_back({link.linked_item_id, at});
    }
    std::sort(forward.begin(), forward.end());
    std::sort(reversed.begin(), reversed.end());
    std::stable_sort(positions.begin(), positions.end(),
                     [](const Position& a, const Position& b) { return a.id < b.id; });
    WriteTag(kRecordLinks);
    const uint32_t record = ReserveLength();
    PutU16(policy);
    for (const std::vector<Pair>* pairs : {&forward, &reversed}) {
      const uint32_t field = ReserveLength();
      for (const Pair& pair : *pairs) {
        PutU64(pair.first);
        PutU64(pair.second);
      }
      WriteLengthField(field);
    }
    const uint32_t field = ReserveLength();
    for (const Position& position : positions) {
      PutU64(position.id);
      PutU64(position.at.block_offset);
      PutU32(position.at.offset);
    }
    WriteLengthField(field);
    WriteLengthField(record);
  }
  // The next tree write makes a new collector, so links written here are not written again.
  links_.reset();
}

// The record body is an empty length-prefixed part, stored as a length of 0, followed by what the
// storage saves through the stream adapter. Nothing is written when no properties are pending.
void MetadataManager::DoKeyValueStorage() {
  SerializableOptimizedKeyValueStorage& storage = archive_.GetKeyValueStorage();
  if (storage.GetPendingSize() == 0) return;
  WriteTag(kRecordProperties);
  const uint32_t record = ReserveLength();
  WriteLengthField(ReserveLength());
  RandomAccessStreamToOFile file(Current());
  storage.Save(file);
  WriteLengthField(record);
}

// Has to follow the trees it describes: writing them can lower the data sizes, when parts are lost
// under a quota, and raise the high water mark. The mark is never reset, so it covers all that
// this manager has written.
void MetadataManager::DoStreamSizes() {
  WriteTag(kRecordStreamSizes);
  uint32_t field = ReserveLength();
  PutU64(archive_.GetDataSize(0));
  PutU64(archive_.GetDataSize(1));
  WriteLengthField(field);
  WriteTag(kRecordHighWaterMark);
  field = ReserveLength();
  PutU64(high_water_mark_);
  WriteLengthField(field);
}

// Takes the unit information out of the data stream manager; finding none there is a usage error.
void MetadataManager::DoUnitInfo() {
  std::unique_ptr<UnitsInfo> units = data_.TakeUnitsInfo();
  if (!units) throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
  UnitsIterator iterator(*units);
  DoUnitsInfoRecords(iterator);
}

void MetadataManager::DoUnitsInfoRecords(UnitInfoSource& units) {
  // The records are written by the metadata manager's own implementation and bypass `current_`, so
  // a sub-stream that is open stays open.
  auto* writer = dynamic_cast<OutputStreamManagerImpl*>(&metadata_);
  if (writer == nullptr) throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
  writer->WriteUnitsInfoRecords(kRecordUnitInfo, units);
}

void MetadataManager::DoEndMetadataBlock() {
  WriteTag(kRecordBlockEnd);
  current_->Flush();
  ReleaseCurrent();
  (void)metadata_.Flush(true);
}

// Needs an open sub-stream. It blocks until the offset is known and checks the writer before
// committing, so items from a failed write never get their linkage committed.
void MetadataManager::FlushAndReport() {
  std::shared_ptr<FlushOffsetHolder> holder = current_->Flush();
  const uint64_t offset = holder->WaitForOffset();
  if (!holder->IsWriterOk()) {
    throw MakeWriteError(TARVO_ERROR_SITE(kSiteConstant), GetWriterError(metadata_));
  }
  archive_.CommitPendingLinkage(offset);
  ReleaseCurrent();
}

void MetadataManager::FlushCurrentStream() {
  if (current_) FlushAndReport();
}

void MetadataManager::DoFinish(uint64_t last_item_id, bool write) {
  // Nothing was started and nothing is to be marked as finished, so no empty sub-stream is
  // flushed.
  if (!section_open_ && !write) return;
  Current();
  if (write) {
    // The tag depends on the data stream's writer, so a session whose data failed to write is
    // still closed, but marked as such. A failure of the metadata stream itself surfaces in
    // FlushAndReport.
    WriteTag(GetWriterError(data_).GetCode() != 0 ? kRecordFinishWithError : kRecordFinish);
    PutU64(last_item_id);
  }
  FlushAndReport();
  section_open_ = false;
  (void)metadata_.Flush(true);
}

// Works through a queue that starts with `item` and grows while it is read: items still in use
// that turn up below a root are added at the back and become roots of their own records.
void MetadataManager::DoMetadataTree(OutputItem& item, bool intermediate, bool flush_files) {
  CheckSection(true);
  // An existing collector is kept, so the links of several non-intermediate trees add up until
  // DoLinks writes them.
  if (!links_) links_ = CreateLinkCollector();
  Current();
  pending_roots_.push_back(&item);
  try {
    while (!pending_roots_.empty()) {
      OutputMetadataTreeRoot(*pending_roots_.front(), intermediate);
      pending_roots_.pop_front();
    }
  } catch (const Common::Error& error) {
    // The queued items may not outlive the failure.
    pending_roots_.clear();
    // The walk stops midway on an error, so ids of the levels it was in are still on the list and
    // would be left over for the next tree.
    to_write_.clear();
    section_open_ = false;
    const Common::Error writer = GetWriterError(data_);
    // A failed data writer is reported in place of the error caught here; otherwise the caught one
    // goes on unchanged.
    if (writer.HasError()) throw MakeWriteError(TARVO_ERROR_SITE(kSiteConstant), writer);
    throw;
  }
  if (!intermediate) return;
  // Links and sizes come after the tree loop because that loop collects them. The flush at the end
  // commits the linkage of the items written into the open sub-stream.
  DoLinks();
  DoStreamSizes();
  DoKeyValueStorage();
  DoUnitInfo();
  FlushCurrentStream();
  (void)metadata_.Flush(flush_files);
}

// Writes one item tree record: the root id, the chain of ancestors and the children part. The
// changed children it writes leave the root's list.
void MetadataManager::OutputMetadataTreeRoot(OutputItem& root, bool intermediate) {
  if (FilterTreeRoot(root)) return;
  WriteTag(kRecordItemTree);
  const uint32_t record = ReserveLength();
  if (!intermediate && root.GetId() != kItemIdRoot && archive_.IsUsed(root.GetId())) {
    SafeAssertFailed(
        "intermediate || item->GetId() == ITEM_ID_ROOT || !Archive->IsUsed(item->GetId())",
        __FILE__, __LINE__);
  }
  PutU64(root.GetId());
  const uint32_t chain = ReserveLength();
  // The chain ends with the tree root itself. For item 9 under item 4 under id 0 it holds 4 and
  // then 9; for item 4 it stays empty, with a length of 0.
  if (root.GetParentId() != 0 && root.GetId() != 0) {
    std::deque<OutputItem*> path;
    for (OutputItem* at = &root; at->GetId() != 0;) {
      path.push_front(at);
      OutputItem* parent = archive_.FindItem(at->GetParentId());
      if (parent == nullptr) {
        SafeAssertFailed("result != 0 && \"Archive is broken\"", __FILE__, __LINE__);
        throw MakeInvalidApiUsageErrorForItem(TARVO_ERROR_SITE(kSiteConstant), at->GetParentId());
      }
      at = parent;
    }
    for (OutputItem* entry : path) {
      PutU64(entry->GetId());
      const uint32_t field = ReserveLength();
      WriteItemRecord(*entry);
      WriteLengthField(field);
    }
  }
  WriteLengthField(chain);
  OutputMetadataChildren(root);
  WriteLengthField(record);
  if (!intermediate) archive_.OnItemMetadataWritten(root.GetId(), kInvalidBlockOffset);
}

// Tells whether `root` needs no record of its own. If all its children are in use, they are queued
// as roots instead and nothing is written for it; the same holds for a root with no children left.
// With children 5 and 6 in use both are queued, but if 6 is closed the answer is false and
// WriteChildList sorts them out.
bool MetadataManager::FilterTreeRoot(OutputItem& root) {
  // The first pass only looks, so a false answer leaves the queue untouched and WriteChildList
  // does not queue the same children a second time.
  for (uint64_t child : root.Children()) {
    if (!archive_.IsUsed(child)) return false;
  }
  for (uint64_t child : root.Children()) {
    OutputItem* used = archive_.FindUsedItem(child);
    if (used == nullptr) throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
    pending_roots_.push_back(used);
  }
  return true;
}

// Below `top`, depth first with a stack of its own: a tree as deep as a broken session may list
// stays off the call stack. Each changed child's record holds its own child list and records.
void MetadataManager::OutputMetadataChildren(OutputItem& top) {
  struct Records {
    struct Frame {
      OutputItem* item;
      // These are indexes, not iterators, because deeper levels append to the vector and may move
      // its storage.
      size_t begin;  // the item's listed children in `to_write_`, [begin, end)
      size_t end;
      size_t at;                      // the next of them
      std::optional<uint32_t> field;  // the item's own length field; none for the top
      uint32_t position = 0;          // where the item's record starts
    };
    using Step = ItemTreeStep<Frame>;
    MetadataManager& manager;

    Step Next(Frame& frame, size_t) {
      if (frame.at == frame.end) return Step::Leave();
      const uint64_t id = manager.to_write_[frame.at++];
      // The id is already in the parent's list and one length is due per listed id, so an item
      // that does not count as changed when its turn comes gets a length of 0.
      if (!manager.archive_.IsChanged(id)) {
        manager.WriteLengthField(manager.ReserveLength());
        return Step::Skip();
      }
      OutputItem& child = manager.archive_.GetLockedItem(id);
      const uint32_t position = manager.Current().GetPosition();
      const uint32_t field = manager.ReserveLength();
      if (manager.archive_.IsUsed(child.GetId())) {
        SafeAssertFailed("!Archive->IsUsed(item->GetId())", __FILE__, __LINE__);
      }
      manager.WriteItemRecord(child);
      // The child's own list follows its item record, still inside the length field reserved
      // above. That field is filled in Leave, once the whole subtree is written.
      const auto [begin, end] = manager.WriteChildList(child);
      return Step::Enter({&child, begin, end, begin, field, position});
    }
    void Leave(Frame& frame, size_t) {
      // Nested levels leave the list as they found it.
      manager.to_write_.resize(frame.begin);
      // The top frame has no length field here; OutputMetadataTreeRoot fills the record's length
      // and reports the item itself.
      if (!frame.field) return;
      manager.WriteLengthField(*frame.field);
      manager.archive_.OnItemMetadataWritten(frame.item->GetId(), frame.position);
    }
  } records{*this};
  const auto [begin, end] = WriteChildList(top);
  WalkItemTree(Records::Frame{&top, begin, end, begin, std::nullopt}, records);
}

// The ids of `parent`'s changed children, as its child list; they go on `to_write_` (above those
// of the levels it is nested in) as [begin, end), and leave the item's list, which keeps the rest
// in their order.
std::pair<size_t, size_t> MetadataManager::WriteChildList(OutputItem& parent) {
  const uint32_t field = ReserveLength();
  SubitemIds& children = parent.Children();
  const size_t begin = to_write_.size();
  // Most items are leaves: nothing to sort out.
  if (children.empty()) {
    WriteLengthField(field);
    return {begin, begin};
  }
  // An item in use is never written in its parent's record: it is queued as a later root and stays
  // in the list. That works only below a parent that is in use too.
  const bool parent_used = archive_.IsUsed(parent.GetId());
  for (uint64_t child : children) {
    if (archive_.IsUsed(child)) {
      // An open child under a closed parent.
      if (!parent_used) throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
      if (OutputItem* used = archive_.FindUsedItem(child)) pending_roots_.push_back(used);
    } else if (archive_.IsChanged(child)) {
      PutU64(child);
      to_write_.push_back(child);
    }
  }
  const size_t end = to_write_.size();
  WriteLengthField(field);
  // What is written is a subsequence of the list.
  size_t written = begin;
  auto stay_end = children.begin();
  // The list is edited only after the scan, so a throw above leaves it whole. With children 3, 5,
  // 8 and 9, where 5 is in use and 8 is unchanged, the record lists 3 and 9 (16 bytes) and the
  // item keeps 5 and 8.
  for (uint64_t child : children) {
    if (written != end && to_write_[written] == child) {
      ++written;
    } else {
      *stay_end++ = child;
    }
  }
  children.erase(stay_end, children.end());
  return {begin, end};
}

// Writes the three parts of an item record in their fixed order, for children and for the ancestor
// chain alike. It relies on DoMetadataTree having made `links_`.
void MetadataManager::WriteItemRecord(OutputItem& item) {
  item.WriteResidentAttributes(Current(), resident_table_);
  WriteNonresidentSection(item);
  WriteHashLocation(item);
  for (const auto& [policy, linked] : item.GetLinks()) {
    links_->AddLink(policy, item.GetId(), linked);
  }
}

void MetadataManager::WriteNonresidentSection(OutputItem& item) {
  const uint32_t section = ReserveLength();
  const NonresidentAttributes& attributes = item.GetNonresidentAttributes();
  InputStreamManager* input_data = archive_.GetUsedInputArchive().GetInputDataStreamManager();
  // With no input data the end is 0, so no part counts as lying in the input archive.
  const uint64_t input_end = input_data != nullptr ? input_data->GetDataEnd() : 0;
  for (uint32_t index = 0; index < attributes.size(); ++index) {
    const NonresidentAttribute& attribute = attributes[index];
    PutU32(attribute.id);
    const uint32_t parts = ReserveLength();
    uint32_t written = 0;
    for (size_t at = 0; at < attribute.parts.size(); ++at) {
      const NonresidentPart& part = attribute.parts[at];
      // Each part takes 20 bytes: u64 unit offset, then the offset in the unit, the data size and
      // the part size as u32.
      if (IsValidMark(part.begin) && IsValidMark(part.end)) {
        const uint32_t size = GetPartSize(part);
        const uint64_t begin = part.begin->GetUnitOffset();
        high_water_mark_ = std::max(high_water_mark_, begin + size);
        PutU64(begin);
        PutU32(part.begin->GetOffsetInUnit());
        PutU32(part.data_size);
        PutU32(size);
        ++written;
        continue;
      }
      // The first part without valid marks ends the list, even if later ones are valid. With three
      // parts and the second invalid, one part is written and a count of 1 is noted for this
      // attribute.
      archive_.GetInvalidateSupp().SetAttributesCount(item.GetId(), index, written);
      if (archive_.HasQuota()) {
        for (size_t rest = at; rest < attribute.parts.size(); ++rest) {
          const NonresidentPart& lost = attribute.parts[rest];
          // Takes the lost parts back out of the data size. A part that begins before the end of
          // the input data is left in the count.
          if (!IsValidMark(lost.begin) || lost.begin->GetUnitOffset() >= input_end) {
            data_.SubtractDataSize(kDataKindNonResident, lost.data_size);
          }
        }
      }
      break;
    }
    WriteLengthField(parts);
    const uint32_t key_points = ReserveLength();
    // Starts at a value that matches no real unit, so the first key point is kept.
    uint64_t last = ~uint64_t{0};
    for (const auto& [position, mark] : attribute.key_points) {
      if (!IsValidMark(mark)) break;
      const uint64_t unit = mark->GetUnitOffset();
      // Of neighbouring key points in one unit only the first is written: positions 0, 100 and 200
      // in units 4096, 4096 and 8192 leave 0 and 200.
      if (unit == last) continue;
      PutU64(position);
      PutU64(unit);
      PutU32(mark->GetOffsetInUnit());
      last = unit;
    }
    WriteLengthField(key_points);
  }
  WriteLengthField(section);
}

// Writes 16 bytes, or a single u32 when the item has no hash mark or its mark has no unit yet.
void MetadataManager::WriteHashLocation(OutputItem& item) {
  Mark* mark = item.GetHashMark();
  if (mark == nullptr || !mark->IsValid() || mark->GetUnitOffset() == ~uint64_t{0}) {
    PutU32(kNoHashLocation);
    return;
  }
  const uint32_t offset = mark->GetOffsetInUnit();
  // The offset comes first and a reader tells the two forms apart by it, so a real location must
  // not carry the invalid offset.
  TARVO_SAFE_ASSERT(offset != kInvalidOffsetInBlock);
  PutU32(offset);
  PutU64(mark->GetUnitOffset());
  PutU32(item.GetHashRawSize());
}

}  // namespace ArchiveApi
