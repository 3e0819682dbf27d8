/*
 * Passes finished units of one output file to the stream writer in an order that keeps the pieces
 * of a cut stream together. The constructor settles the padding unit and opens the file with the
 * writer, and the destructor closes it. Units go through InsertUnitToQueue, which aligns the file,
 * checks the type order and queues; small ones collect in a gathered unit that leaves when it is
 * big enough or at Flush. Writer errors are copied into error_, after which inserts and Flush give
 * that error back without further work. Written units are listed under a mutex, and such lists can
 * be put out as metadata records.
 */
#include "plugin/archive/block/output_stream_manager.h"

#include <algorithm>
#include <utility>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/block/archive_requests.h"
#include "plugin/archive/block/block_format.h"
#include "plugin/archive/block/flush_offset_holder.h"
#include "plugin/archive/block/stream_writer.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/file/model/file_object.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/exception_trace.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/foundation/system/little_endian.h"

namespace ArchiveApi {
namespace {

constexpr uint64_t kSiteConstant = 0x2F9B6D41E3A08C75;

bool IsContinuationType(uint8_t type) { return type == kMiddleUnitType || type == kLastUnitType; }

}  // namespace

OutputStreamManagerImpl::OutputStreamManagerImpl(StreamWriter& writer, o_file& stream,
                                                 uint64_t data_start, uint32_t level,
                                                 uint16_t format_number,
                                                 uint32_t default_padding_unit)
    : default_padding_unit_(default_padding_unit),
      level_(level),
      writer_(writer),
      stream_(stream),
      format_number_(format_number),
      units_(std::make_unique<UnitsInfo>()) {
  // Must come before OpenStream, which takes the settled padding size. If it throws, the stream
  // was never opened, and the destructor, which would close it, doesn't run.
  SettlePaddingUnit();
  writer_.OpenStream(stream_, data_start, padding_size_);
}

OutputStreamManagerImpl::~OutputStreamManagerImpl() {
  // An exception leaving a destructor would end the process, so a failed close is turned into an
  // assertion report.
  try {
    writer_.CloseStream(stream_);
  } catch (...) {
    SafeAssertFailed("0", __FILE__, __LINE__);
  }
}

void OutputStreamManagerImpl::SettlePaddingUnit() {
  if (padding_size_ != kUninitialPaddingSize) return;
  padding_size_ = 0;
  PaddingUnitRequest request;
  stream_.IOCTL(&request);
  const Common::Error error = TakeFileObjectError(stream_);
  // A file that doesn't know the request is acceptable and gets the default; any other error ends
  // the construction.
  if (error.HasError() && !ErrorChainHasCode(error, kFileNotSupported)) throw error;
  // With a default of 4096, an answer of 512 gives 512, while an answer of 0 or "not supported"
  // gives 4096.
  padding_size_ =
      !error.HasError() && request.padding_unit != 0 ? request.padding_unit : default_padding_unit_;
  // Catches an answer or a default that equals the "not settled" marker 0xFFFFFFFF itself.
  if (padding_size_ == kUninitialPaddingSize) {
    SafeAssertFailed("PaddingSize != UninitialPaddingSize", __FILE__, __LINE__);
  }
}

std::unique_ptr<OutputStream> OutputStreamManagerImpl::CreateStream(uint32_t data_kind,
                                                                    bool gather_small) {
  return std::make_unique<OutputStreamImpl>(*this, level_, data_kind, gather_small);
}

std::unique_ptr<RandomOutputStream> OutputStreamManagerImpl::CreateRandomStream(uint8_t type,
                                                                                bool uncompressed) {
  if (type != kMetadataUnitType && type != kRevertMarkerType) {
    throw MakeStreamCorruptedError(TARVO_ERROR_SITE(kSiteConstant));
  }
  return std::make_unique<RandomOutputStreamImpl>(
      *this, CreateUnit(type, uncompressed ? 0 : level_, kDataKindNonResident));
}

std::shared_ptr<OutputCompressionUnit> OutputStreamManagerImpl::CreateUnit(uint8_t type,
                                                                           uint32_t level,
                                                                           uint32_t data_kind) {
  auto unit = std::make_shared<OutputCompressionUnit>(type, level, data_kind, format_number_, this);
  // Metadata units never enter the unit list, so they aren't counted. Revert markers and units
  // that end up empty are counted although AddUnitInfo skips them, which is why the count can
  // exceed the number of entries.
  if (type != kMetadataUnitType) {
    std::lock_guard lock(units_mutex_);
    ++units_->created;
  }
  return unit;
}

file_object* OutputStreamManagerImpl::GetStream() { return &stream_; }

uint64_t& OutputStreamManagerImpl::DataSize(uint32_t data_kind) {
  // Valid kinds are 0 and 1. The throw matters as well as the assertion, since the index would
  // otherwise run past the array.
  if (data_kind >= kDataKindCount) {
    SafeAssertFailed("TYPE_DATA_NON_RESIDENT <= type && type < TYPE_DATA_COUNT", __FILE__,
                     __LINE__);
    throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
  }
  return data_sizes_[data_kind];
}

uint64_t OutputStreamManagerImpl::GetDataSize(uint32_t data_kind) { return DataSize(data_kind); }

uint64_t OutputStreamManagerImpl::SubtractDataSize(uint32_t data_kind, uint32_t amount) {
  uint64_t& size = DataSize(data_kind);
  // Stops at zero and doesn't wrap: taking 100 from 40 subtracts min(40, 100) = 40 and leaves 0.
  size -= std::min<uint64_t>(size, amount);
  return size;
}

void OutputStreamManagerImpl::AddDataSize(uint32_t data_kind, uint64_t size) {
  DataSize(data_kind) += size;
}

uint32_t OutputStreamManagerImpl::GetUnitsInfoSize() {
  std::lock_guard lock(units_mutex_);
  // Each entry takes 16 bytes (offset 8, header word 4, unpacked size 4), so three created units
  // give 24 + 48 = 72.
  return 24 + 16 * units_->created;
}

std::unique_ptr<UnitsInfo> OutputStreamManagerImpl::TakeUnitsInfo() {
  std::lock_guard lock(units_mutex_);
  // Swaps in an empty list under the lock, so units_ is never null for the write thread, later
  // entries go to the new list and the created count starts again at 0.
  return std::exchange(units_, std::make_unique<UnitsInfo>());
}

void OutputStreamManagerImpl::AddUnitInfo(const OutputCompressionUnit& unit) {
  // A unit without an offset has no place in the file to list.
  if (!unit.HasStreamOffset() || unit.GetType() == kRevertMarkerType ||
      unit.GetType() == kMetadataUnitType) {
    return;
  }
  const CommonUnitInfo info = unit.GetUnitInfo();
  std::lock_guard lock(units_mutex_);
  // The set is ordered by offset, so iteration runs in file order whatever the order of insertion,
  // and a second entry for the same offset is ignored.
  units_->entries.insert(info);
}

void OutputStreamManagerImpl::CopyWriterError() {
  Common::Error recorded = writer_.GetStreamError(stream_);
  // Copies only a real error, so a writer without one doesn't wipe an error already held here.
  if (recorded.HasError()) error_ = recorded;
}

Common::Error OutputStreamManagerImpl::CheckUnitQueue(uint8_t type) {
  // Between the first and the last unit of a cut stream nothing else of this manager is queued,
  // so the pieces of one stream follow each other in the file.
  const bool continuing = (last_type_ & ~0x10) == kFirstUnitType;
  // Refuses both mismatches: a middle or last unit with no open chain, and any other unit inside
  // one.
  if (IsContinuationType(type) != continuing) {
    return MakeStreamCorruptedError(TARVO_ERROR_SITE_AT(kSiteConstant, "CheckUnitQueue", 1));
  }
  return {};
}

Common::Error OutputStreamManagerImpl::InsertUnitToQueue(
    const std::shared_ptr<OutputCompressionUnit>& unit,
    const std::shared_ptr<FlushOffsetHolderImpl>& holder) {
  if (unit->GetSize() == 0) SafeAssertFailed("unit->GetSize() != 0", __FILE__, __LINE__);
  if (error_.HasError()) return error_;
  // The writer may have failed on an earlier unit since the last call, so its error is fetched
  // before more is queued.
  CopyWriterError();
  if (error_.HasError()) return error_;
  // Needed once before the first unit and again after a file flush, because Flush clears aligned_.
  if (!aligned_) {
    error_ = writer_.AlignStream(stream_);
    if (error_.HasError()) return error_;
    aligned_ = true;
  }
  // Returned without being stored in error_, so a refused unit leaves the manager usable.
  if (Common::Error order = CheckUnitQueue(unit->GetType()); order.HasError()) return order;
  bool queued = false;
  try {
    queued = writer_.InsertUnit(unit, stream_, holder, memory_limit_);
  } catch (const Common::Error& error) {
    error_ = error;
    return error_;
  }
  // Updated only for a unit that was really queued: CheckUnitQueue judges the next unit by
  // last_type_, and PlaceEmptyUnit ties empty units to last_queued_.
  if (queued) {
    ++queued_units_;
    last_type_ = unit->GetType();
    last_queued_ = unit;
  }
  CopyWriterError();
  if (error_.HasError() || queued) return error_;
  // The writer refused the unit but recorded no reason, so a general write error stands in for it.
  error_ =
      MakeFileError(TARVO_ERROR_SITE_AT(kSiteConstant, "InsertUnitToQueue", 1), kFileWriteError);
  return error_;
}

Common::Error OutputStreamManagerImpl::GatherSmallUnit(OutputCompressionUnit& unit) {
  if (unit.GetType() != kGatheredUnitType) {
    return MakeStreamCorruptedError(TARVO_ERROR_SITE(kSiteConstant));
  }
  if (!gathered_) gathered_ = CreateUnit(kGatheredUnitType, level_, kDataKindNonResident);
  gathered_->AbsorbSmallUnit(gathered_, unit);
  // At 1818436 bytes the unit is kept in memory and success is returned; at 1818437 it is queued.
  if (gathered_->GetSize() < kGatheredUnitLimit) return {};
  // Moved out before queueing, so the next small unit starts a new gathered unit even if this one
  // fails.
  std::shared_ptr<OutputCompressionUnit> full = std::move(gathered_);
  return QueueFinishedUnit(full);
}

void OutputStreamManagerImpl::PlaceEmptyUnit(OutputCompressionUnit& unit) {
  // A pending gathered unit is written after every unit queued so far.
  unit.Follow(gathered_ ? gathered_ : last_queued_);
}

Common::Error OutputStreamManagerImpl::QueueFinishedUnit(
    const std::shared_ptr<OutputCompressionUnit>& unit) {
  // Nothing is written for an empty unit, and the invalid offset records that it has no place in
  // the file. This is tested before the sticky error, so closing an empty unit succeeds even after
  // a failure.
  if (unit->GetSize() == 0) {
    unit->Finish();
    unit->SetStreamOffset(kInvalidOffset);
    return {};
  }
  if (error_.HasError()) return error_;
  unit->Finish();
  return InsertUnitToQueue(unit, nullptr);
}

Common::Error OutputStreamManagerImpl::Flush(bool flush_stream) {
  if (error_.HasError()) return error_;
  // Queued before the wait below, so that the wait covers this unit too.
  if (gathered_) {
    std::shared_ptr<OutputCompressionUnit> unit = std::move(gathered_);
    Common::Error error = QueueFinishedUnit(unit);
    // Here even an order refusal becomes sticky, because the gathered data has already left
    // gathered_ and is released on return.
    if (error.HasError()) return error_ = error;
  }
  if (!writer_.WaitForQueue(stream_)) {
    const Common::Error previous = error_;
    CopyWriterError();
    if (error_.HasError()) return error_;
    SafeAssertFailed("!\"Queue is not empty but error is not filled!\"", __FILE__, __LINE__);
    error_ = MakeWriteError(TARVO_ERROR_SITE(kSiteConstant), previous);
    return error_;
  }
  // Errors of the last writes appear only after the queue has drained, so they are fetched again
  // before success is reported.
  CopyWriterError();
  if (error_.HasError() || !flush_stream) return error_;
  error_ = writer_.FlushStream(stream_);
  // Cleared whether or not the flush succeeded; the next insert aligns the file again.
  aligned_ = false;
  return error_;
}

// Writes a record as tag (2 bytes), length (4), first offset (8), last offset (8), array size (4)
// and 16-byte entries. Each record gets its own metadata unit, and an empty source writes nothing.
void OutputStreamManagerImpl::WriteUnitsInfoRecords(uint16_t tag, UnitInfoSource& units) {
  while (units.IsValid()) {
    std::unique_ptr<RandomOutputStream> record = CreateRandomStream(kMetadataUnitType, false);
    uint8_t head[2 + 4 + 8];
    PutLittleEndian(head, tag, 2);
    PutLittleEndian(head + 2, 0, 4);
    PutLittleEndian(head + 6, units.Current().unit_offset, 8);
    // Taken before the head is written: the length field sits 2 bytes further on, behind the tag.
    const uint32_t length_at = record->GetPosition() + 2;
    record->Write(head, sizeof head);
    // The last offset and the array size are known only after the loop, so their room is kept here
    // and filled in by position afterwards.
    const uint32_t last_at = record->Reserve(8);
    const uint32_t array_at = record->Reserve(4);
    uint32_t count = 0;
    uint64_t last_offset = 0;
    // The limit of 131071 entries keeps an array at 2097136 bytes; 131072 entries make two
    // records, the second with one entry.
    for (; units.IsValid() && count < kMaxUnitsInfoPerRecord; units.Next(), ++count) {
      const CommonUnitInfo& info = units.Current();
      uint8_t entry[16];
      PutLittleEndian(entry, info.unit_offset, 8);
      PutLittleEndian(entry + 8, info.header_word, 4);
      PutLittleEndian(entry + 12, info.unpacked_size, 4);
      record->Write(entry, sizeof entry);
      last_offset = info.unit_offset;
    }
    uint8_t field[8];
    // Counts what follows the length field: with three entries the record has 74 bytes, less 2 for
    // the tag and 4 for the length itself, so 68.
    PutLittleEndian(field, record->GetPosition() - length_at - 4, 4);
    record->WriteTo(length_at, field, 4);
    PutLittleEndian(field, last_offset, 8);
    record->WriteTo(last_at, field, 8);
    PutLittleEndian(field, 16 * count, 4);
    record->WriteTo(array_at, field, 4);
    record->Flush();
  }
}

std::unique_ptr<OutputStreamManager> CreateOutputStreamManager(o_file& stream, uint64_t data_start,
                                                               uint32_t level,
                                                               uint16_t format_number,
                                                               uint32_t default_padding_unit) {
  return std::make_unique<OutputStreamManagerImpl>(AcquireStreamWriter(), stream, data_start, level,
                                                   format_number, default_padding_unit);
}

std::unique_ptr<OutputStreamManager> CreateNewOutputStreamManager(ro_file& stream, uint32_t level,
                                                                  uint16_t format_number,
                                                                  uint32_t default_padding_unit) {
  StreamWriter& writer = AcquireStreamWriter();
  // Read before the stream is opened with the writer, so new blocks start behind what the file
  // already holds.
  const uint64_t data_start = stream.GetSize();
  return std::make_unique<OutputStreamManagerImpl>(writer, stream, data_start, level, format_number,
                                                   default_padding_unit);
}

}  // namespace ArchiveApi
