/*
 * Cuts sequential writes into compression units and hands the finished units to the output stream
 * manager. A sub-stream writes a zero word as placeholder and its content goes through the stream,
 * which cuts the unit once it has grown enough, patches the piece's length into the placeholder
 * and carries the rest into a continuation unit. The stream and its open sub-stream share the
 * current unit, so a cut has to move both to the next one. Marks hold on to a unit until they are
 * asked for their place, and random-access units can be patched until they are flushed.
 */
#include "plugin/archive/block/output_streams.h"

#include <algorithm>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/block/block_format.h"
#include "plugin/archive/block/flush_offset_holder.h"
#include "plugin/archive/block/internal/output_compression_unit.h"
#include "plugin/archive/block/output_stream_manager.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/foundation/system/little_endian.h"

namespace ArchiveApi {
namespace {

constexpr uint64_t kSiteConstant = 0x74D0A95C18E36B2F;
constexpr uint8_t kZeroWord[kUnitBlockHeaderBytes] = {};

void WriteWordAt(OutputCompressionUnit& unit, uint32_t position, uint32_t word) {
  uint8_t bytes[4];
  PutLittleEndian(bytes, word, 4);
  unit.WriteAt(position, bytes, sizeof bytes);
}

// The header of the sub-stream piece that starts at `header_position` and ends at `end`.
void WriteSubStreamHeader(OutputCompressionUnit& unit, uint32_t header_position, uint32_t end) {
  // Checked before the subtraction below, which is unsigned and would wrap to a huge length if the
  // piece ended inside its own header.
  if (end < header_position + kUnitBlockHeaderBytes) {
    SafeAssertFailed("finalizedSize >= HeaderPosition + UNIT_BLOCK_HEADER", __FILE__, __LINE__);
    return;
  }
  // The length counts content alone: a piece with its header at 7 in a unit that ends at 16 gets
  // 16 - 7 - 4 = 5.
  WriteWordAt(unit, header_position,
              MakeBlockHeaderWord(kSubStreamHeaderType, kStoredNibble,
                                  end - header_position - kUnitBlockHeaderBytes));
}

}  // namespace

MarkImpl::MarkImpl(std::shared_ptr<OutputCompressionUnit> unit, uint32_t position)
    : unit_(std::move(unit)), position_(position) {
  if (!unit_) SafeAssertFailed("Unit", __FILE__, __LINE__);
}

// The answer depends on what became of the unit. An empty unit refers to the one it follows, a
// gathered unit adds its shift inside the parent, and a cut unit sends positions past the cut to
// its continuation. Otherwise the mark stays in its own unit.
bool MarkImpl::IsValid() {
  if (unit_) {
    // Resolved once: a mark asked before its block is written stays invalid for good.
    const OutputCompressionUnit* target = unit_.get();
    uint64_t position = position_;
    if (unit_->GetFollowed()) {
      target = unit_->GetFollowed().get();
      // Stands for the end of the followed unit, whose size is read further down, and only if that
      // unit has been given its offset.
      position = ~uint64_t{0};
    } else if (unit_->GetParent()) {
      target = unit_->GetParent().get();
      position += unit_->GetShift();
    } else if (unit_->GetContinuation() && position_ > unit_->GetFinalizedSize()) {
      // The moved bytes come after a fresh 4-byte header: with a cut at 100, position 103 becomes
      // 103 - 100 + 4 = 7. A mark exactly at the cut stays behind, at the end of the first unit.
      target = unit_->GetContinuation().get();
      position = position - unit_->GetFinalizedSize() + kUnitBlockHeaderBytes;
    }
    if (target->HasStreamOffset()) {
      unit_offset_ = target->GetStreamOffset();
      unit_size_ = target->GetSize();
      offset_in_unit_ = position == ~uint64_t{0} ? unit_size_ : static_cast<uint32_t>(position);
    }
    // Released last, since `target` is reached through it, and released even without an offset,
    // which makes the answer final.
    unit_.reset();
  }
  return unit_offset_ != kInvalidOffset;
}

// The getters resolve the mark too, so calling one too early spends its single resolution just as
// `IsValid` does.
void MarkImpl::Require(const char* function) {
  if (!IsValid()) throw MakeStreamCorruptedError(TARVO_ERROR_SITE_AT(kSiteConstant, function, 1));
}

uint64_t MarkImpl::GetUnitOffset() {
  Require("GetUnitOffset");
  return unit_offset_;
}

uint32_t MarkImpl::GetUnitSize() {
  Require("GetUnitSize");
  return unit_size_;
}

uint32_t MarkImpl::GetOffsetInUnit() {
  Require("GetOffsetInUnit");
  return offset_in_unit_;
}

std::unique_ptr<Mark> MarkImpl::Clone() {
  // The clone shares the unit but resolves by itself, so asking this mark too early does not spoil
  // the clone.
  if (unit_) return std::make_unique<MarkImpl>(unit_, position_);
  // A resolved mark no longer holds its unit; its clone carries the answers instead.
  auto clone = std::unique_ptr<MarkImpl>(new MarkImpl(*this));
  return clone;
}

OutputStreamImpl::OutputStreamImpl(OutputStreamManagerImpl& manager, uint32_t level,
                                   uint32_t data_kind, bool gather_small)
    : manager_(&manager),
      level_(level),
      data_kind_(data_kind),
      gather_small_(gather_small),
      unit_(manager.CreateUnit(kWholeStreamUnitType, level, data_kind)) {}

// Sub-streams may outlive the stream. Without a unit their `Close` does nothing, and without a
// stream their destructor skips `Detach` and their writes throw.
OutputStreamImpl::~OutputStreamImpl() {
  for (OutputSubStreamImpl* sub_stream : sub_streams_) {
    sub_stream->stream_ = nullptr;
    sub_stream->unit_.reset();
  }
}

void OutputStreamImpl::Detach(OutputSubStreamImpl& sub_stream) {
  std::erase(sub_streams_, &sub_stream);
  if (current_ == &sub_stream) current_ = nullptr;
}

std::unique_ptr<Mark> OutputStreamImpl::CreateMark() {
  if (!unit_) throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
  return std::make_unique<MarkImpl>(unit_, unit_->GetSize());
}

std::unique_ptr<OutputSubStream> OutputStreamImpl::CreateSubStream() {
  if (!unit_) throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
  // Sub-streams follow each other: one left open would frame bytes of the next as its own.
  if (current_ != nullptr) current_->Close();
  auto sub_stream = std::make_unique<OutputSubStreamImpl>(*this);
  sub_streams_.push_back(sub_stream.get());
  // The sub-stream must be current and know its unit and header position before the placeholder is
  // written: that write goes through the cut check too, and `Cut` reads and updates these fields.
  current_ = sub_stream.get();
  sub_stream->unit_ = unit_;
  sub_stream->header_position_ = unit_->GetSize();
  // The placeholder of the sub-stream's header, filled when the piece ends.
  if (sub_stream->Write(kZeroWord, sizeof kZeroWord) != sizeof kZeroWord) sub_stream->unit_.reset();
  return sub_stream;
}

// A failure met in a cut is kept in `error_` and shows in later calls: `Write` then returns 0, and
// closing the stream returns false.
uint32_t OutputStreamImpl::Write(const void* bytes, uint32_t size) {
  if (manager_ == nullptr) {
    throw MakeInvalidApiUsageError(TARVO_ERROR_SITE_AT(kSiteConstant, "Write", 1));
  }
  if (error_.HasError()) return 0;
  if (manager_->GetError().HasError()) {
    error_ = manager_->GetError();
    return 0;
  }
  unit_->Write(bytes, size);
  // One write may span many units: cut until the current unit is small again, so no unit passes
  // the 24-bit size of its block.
  const uint32_t header_position = current_ != nullptr ? current_->header_position_ : 0;
  bool cut = unit_->IsReadyToFinalize(header_position);
  while (cut && !error_.HasError()) {
    Cut();
    cut = unit_->IsReadyToFinalize(0);
  }
  return size;
}

// The order matters: the length is patched while the old unit is still this thread's, the tail
// moves before the new header goes in front of it, and the type is settled before the unit is
// queued.
void OutputStreamImpl::Cut() {
  std::shared_ptr<OutputCompressionUnit> old = unit_;
  old->Finish();
  const uint32_t finalized = old->GetFinalizedSize();
  const uint32_t header_position = current_ != nullptr ? current_->header_position_ : 0;
  WriteSubStreamHeader(*old, header_position, finalized);
  std::shared_ptr<OutputCompressionUnit> next =
      manager_->CreateUnit(kLastUnitType, level_, data_kind_);
  old->LinkContinuation(next);
  while (old->GetSize() > finalized) next->PutFront(old->LeaveOutTail());
  // Pushed after the tail pieces, so that it ends up before them as the header placeholder of the
  // continued piece.
  next->PushFront(kZeroWord, sizeof kZeroWord);
  if (current_ != nullptr) {
    current_->unit_ = next;
    current_->header_position_ = 0;
  }
  unit_ = next;
  // Continuation units are created as the last of their stream, and another cut turns them into
  // middle ones: two cuts give first, middle, last.
  if (old->GetType() == kWholeStreamUnitType) {
    old->SetType(kFirstUnitType);
  } else if (old->GetType() == kLastUnitType) {
    old->SetType(kMiddleUnitType);
  } else {
    throw MakeStreamCorruptedError(TARVO_ERROR_SITE_AT(kSiteConstant, "SetContinueType", 1));
  }
  // Once queued the unit belongs to the writer's threads, which change its size as they pack it.
  const uint32_t size = old->GetSize();
  error_ = manager_->InsertUnitToQueue(old, nullptr);
  if (!error_.HasError()) manager_->AddDataSize(data_kind_, size);
}

bool OutputStreamImpl::Close() {
  if (!unit_ || manager_ == nullptr) return true;
  // A sub-stream still open ends here, before its unit leaves for the writer.
  if (current_ != nullptr) current_->Close();
  std::shared_ptr<OutputCompressionUnit> unit = std::move(unit_);
  // A whole stream without content loses even its placeholder and is not queued; its marks resolve
  // through the unit it is placed behind.
  if (unit->GetSize() == 0) {
    unit->Finish();
    unit->SetStreamOffset(kInvalidOffset);
    manager_->PlaceEmptyUnit(*unit);
    manager_ = nullptr;
    // Empty because its writes were refused: that is no success.
    return !error_.HasError();
  }
  unit->Finish();
  const uint32_t size = unit->GetSize();
  if (error_.HasError()) return false;
  // A stream that was cut is not gathered, however short its last unit, since its earlier units
  // were queued on their own.
  if (unit->GetType() == kWholeStreamUnitType && size < kSmallStreamLimit && gather_small_) {
    unit->SetType(kGatheredUnitType);
    error_ = manager_->GatherSmallUnit(*unit);
  } else {
    error_ = manager_->InsertUnitToQueue(unit, nullptr);
  }
  if (error_.HasError()) return false;
  manager_->AddDataSize(data_kind_, size);
  manager_ = nullptr;
  return true;
}

OutputSubStreamImpl::OutputSubStreamImpl(OutputStreamImpl& stream) : stream_(&stream) {}

OutputSubStreamImpl::~OutputSubStreamImpl() {
  Close();
  if (stream_ != nullptr) stream_->Detach(*this);
}

OutputStreamImpl& OutputSubStreamImpl::GetStream() {
  if (stream_ == nullptr) {
    throw MakeInvalidApiUsageError(TARVO_ERROR_SITE_AT(kSiteConstant, "GetStream", 1));
  }
  return *stream_;
}

uint32_t OutputSubStreamImpl::Write(const void* bytes, uint32_t size) {
  return GetStream().Write(bytes, size);
}

uint32_t OutputSubStreamImpl::Truncate(uint32_t size) {
  OutputStreamImpl& stream = GetStream();
  if (!stream.unit_) return 0;
  OutputCompressionUnit& unit = *stream.unit_;
  uint32_t limit = size;
  if (unit_.get() == &unit) {
    // Only the piece's content in this unit can be dropped, not its header or what a cut already
    // sent off: with the header at 7 and a size of 16, at most 5 bytes go.
    limit = std::min(limit, unit.GetSize() - header_position_ - kUnitBlockHeaderBytes);
  }
  return unit.Truncate(limit);
}

std::unique_ptr<Mark> OutputSubStreamImpl::CreateMark() { return GetStream().CreateMark(); }

void OutputSubStreamImpl::Close() {
  if (!unit_) return;
  // An empty piece is dropped with its placeholder, unless it is what keeps a continuation unit
  // of the stream from being empty.
  const bool empty = unit_->GetSize() == header_position_ + kUnitBlockHeaderBytes;
  if (empty && stream_ != nullptr && stream_->unit_ == unit_ &&
      (header_position_ > 0 || unit_->GetType() == kWholeStreamUnitType)) {
    // With the header at 7 and the size at 11 the piece is empty, and this restores the size to 7.
    // In a whole-stream unit with the header at 0 it leaves nothing, which the stream's `Close`
    // handles apart.
    unit_->Truncate(kUnitBlockHeaderBytes);
  } else {
    WriteSubStreamHeader(*unit_, header_position_, unit_->GetSize());
  }
  unit_.reset();
}

RandomOutputStreamImpl::RandomOutputStreamImpl(OutputStreamManagerImpl& manager,
                                               std::shared_ptr<OutputCompressionUnit> unit)
    : manager_(manager), unit_(std::move(unit)) {
  // Holds position 0 for the header that `Flush` patches, so content starts at 4.
  unit_->Write(kZeroWord, sizeof kZeroWord);
}

OutputCompressionUnit& RandomOutputStreamImpl::Unit(const char* function) {
  if (!unit_) throw MakeStreamCorruptedError(TARVO_ERROR_SITE_AT(kSiteConstant, function, 1));
  return *unit_;
}

uint32_t RandomOutputStreamImpl::WriteTo(uint32_t position, const void* bytes, uint32_t size) {
  return Unit("WriteTo").WriteAt(position, bytes, size);
}

uint32_t RandomOutputStreamImpl::Reserve(uint32_t size) {
  OutputCompressionUnit& unit = Unit("Reserve");
  const uint32_t position = unit.GetSize();
  // Length fields are reserved by the million: no buffer of zeros made for each.
  static constexpr uint8_t kZeros[64] = {};
  for (uint32_t left = size; left > 0;) {
    const uint32_t piece = std::min<uint32_t>(left, sizeof kZeros);
    unit.Write(kZeros, piece);
    left -= piece;
  }
  return position;
}

uint32_t RandomOutputStreamImpl::Write(const void* bytes, uint32_t size) {
  return Unit("Write").Write(bytes, size);
}

uint32_t RandomOutputStreamImpl::GetPosition() { return Unit("GetPosition").GetSize(); }

std::shared_ptr<FlushOffsetHolder> RandomOutputStreamImpl::Flush() {
  OutputCompressionUnit& unit = Unit("Flush");
  if (unit.GetSize() > kMaxRandomUnitBytes) {
    throw MakeBlockTooBigError(TARVO_ERROR_SITE(kSiteConstant), unit.GetSize());
  }
  WriteWordAt(
      unit, 0,
      MakeBlockHeaderWord(unit.GetType(), kStoredNibble, unit.GetSize() - kUnitBlockHeaderBytes));
  unit.Finish();
  auto holder =
      std::make_shared<FlushOffsetHolderImpl>(manager_.GetWriter(), manager_.GetOutputFile());
  const Common::Error error = manager_.InsertUnitToQueue(unit_, holder);
  if (error.HasError()) throw MakeWriteError(TARVO_ERROR_SITE(kSiteConstant), error);
  unit_.reset();
  return holder;
}

}  // namespace ArchiveApi
