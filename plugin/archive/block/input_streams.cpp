/*
 * Turns the units of an InputStreamManager into byte streams. An InputStream reads a fixed window
 * of one unit's content and cuts records from it as smaller windows or raw ranges. A
 * SequenceInputStream joins units: it takes a position from its PositionProducer, reads or skips
 * the sub-stream header there, serves the data and asks again once the unit is used up.
 * DefaultPositionProducer looks one unit ahead, so some chain faults are thrown before the current
 * unit is delivered and others on the following call. The streams hold the manager by reference,
 * so it must outlive them.
 */
#include "plugin/archive/block/input_streams.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/block/block_format.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/foundation/system/little_endian.h"

namespace ArchiveApi {
namespace {

constexpr uint64_t kSiteConstant = 0x71D3A05E9BC24F86;
constexpr uint32_t kLengthBytes = 4;

// A unit of these types is returned without a look at its successor, so whatever follows it in the
// file cannot break the stream.
bool EndsChain(uint8_t type) {
  return type == kGatheredUnitType || type == kWholeStreamUnitType || type == kLastUnitType;
}

bool IsPadding(uint8_t type) {
  return type == kPaddingBlockType || type == kPaddingContinuationType;
}

bool IsContinued(uint8_t type) { return type == kFirstUnitType || type == kMiddleUnitType; }

// Types after which a chain of padding ends, or a first/middle chain stops.
bool IsUnrelatedStart(uint8_t type) {
  return type == 0x00 || type == kPaddingBlockType || type == kGatheredUnitType ||
         type == kMetadataUnitType || type == kWholeStreamUnitType || type == kFirstUnitType;
}

// kEnd finishes the chain cleanly after the current unit. kStop still delivers the current unit
// but makes the following request throw. kError throws at once, so the current unit is not
// delivered either.
enum class Step { kContinue, kEnd, kStop, kError };

// What follows a unit of `current` type when the next valid unit is of `next` type (0: none).
Step ChainStep(uint8_t current, bool next_valid, uint8_t next) {
  // Padding may stop anywhere, so a missing successor is a clean end. A whole-stream unit after
  // padding also ends it, but a middle unit is an error because it belongs behind a first one.
  if (IsPadding(current)) {
    if (!next_valid) return Step::kEnd;
    if (next == kPaddingContinuationType) return Step::kContinue;
    return IsUnrelatedStart(next) ? Step::kEnd : Step::kError;
  }
  if (IsContinued(current)) {
    if (!next_valid) return Step::kStop;
    if (next == kMiddleUnitType || next == kLastUnitType) return Step::kContinue;
    // This test must come before IsUnrelatedStart, which also accepts the padding type and would
    // turn the error into a delayed stop.
    if (next == kPaddingBlockType) return Step::kError;
    return IsUnrelatedStart(next) ? Step::kStop : Step::kError;
  }
  return Step::kError;
}

}  // namespace

// Builds a window that starts just behind the length word: offset 2 and a length of 15 cover
// content bytes 6 to 20. Both failures name the position of the length word.
std::unique_ptr<InputStream> InputStream::CreateInstance(InputStreamManager& manager,
                                                         uint64_t unit_offset,
                                                         uint32_t offset_in_unit) {
  uint8_t length[kLengthBytes];
  const StreamPosition at{unit_offset, offset_in_unit};
  if (manager.ReadAt(unit_offset, offset_in_unit, length, kLengthBytes) != kLengthBytes) {
    throw MakeMetadataCorruptedErrorAt(TARVO_ERROR_SITE(kSiteConstant), at);
  }
  const uint32_t size = GetLittleEndian<uint32_t>(length);
  // Summed in 64 bits, since a length close to 0xFFFFFFFF would wrap in 32 bits and pass the check
  // below.
  const uint64_t end = uint64_t{offset_in_unit} + kLengthBytes + size;
  if (end > manager.GetUnpackedSize(unit_offset)) {
    throw MakeMetadataCorruptedErrorAt(TARVO_ERROR_SITE(kSiteConstant), at);
  }
  return std::make_unique<InputStream>(manager, unit_offset, offset_in_unit + kLengthBytes, size);
}

// Keeps ranges_ sorted and free of overlap, which the binary search in CopyOut relies on. An
// overlapping range is dropped whole, including any part beyond the last end.
void PinnedBytes::Add(uint32_t offset, const uint8_t* bytes, uint32_t size) {
  if (size == 0) return;
  if (!ranges_.empty()) {
    Range& last = ranges_.back();
    const uint64_t last_end = uint64_t{last.offset} + last.size;
    if (offset < last_end) return;
    // Touching ranges are merged because CopyOut serves a request from a single range: after 0..9
    // and 10..14, a copy of 4 bytes from offset 8 succeeds. Appending works because the last
    // range's bytes also lie last in bytes_.
    if (offset == last_end) {
      last.size += size;
      bytes_.insert(bytes_.end(), bytes, bytes + size);
      return;
    }
  }
  // The size of bytes_ before the insert is where this range's copy begins, so these two lines
  // cannot be swapped.
  ranges_.push_back({offset, size, bytes_.size()});
  bytes_.insert(bytes_.end(), bytes, bytes + size);
}

bool PinnedBytes::CopyOut(uint32_t offset, void* destination, uint32_t count) const {
  // The last range that starts at or before the offset.
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), offset,
                             [](uint32_t at, const Range& range) { return at < range.offset; });
  if (it == ranges_.begin()) return false;
  const Range& range = *std::prev(it);
  // With ranges 0..9 and 20..24, offset 22 and count 3 pick the second range and copy from index
  // 10 + 2 of bytes_. Offset 12 picks the first range and fails here, past its end.
  if (uint64_t{offset} + count > uint64_t{range.offset} + range.size) return false;
  std::memcpy(destination, bytes_.data() + range.at + (offset - range.offset), count);
  return true;
}

uint32_t InputStream::Read(void* destination, uint32_t count) {
  if (read_position_ >= size_ || count == 0) return 0;
  const uint32_t wanted = std::min(count, size_ - read_position_);
  const uint32_t from = start_ + read_position_;
  const uint32_t got = pinned_ && pinned_->CopyOut(from, destination, wanted)
                           ? wanted
                           : manager_.ReadAt(unit_offset_, from, destination, wanted);
  read_position_ += got;
  return got;
}

uint64_t InputStream::Skip(uint64_t count) {
  // The minimum is taken in 64 bits before narrowing, so a count above 32 bits is clipped, not
  // truncated.
  const uint32_t moved = static_cast<uint32_t>(std::min<uint64_t>(count, size_ - read_position_));
  read_position_ += moved;
  return moved;
}

Common::Error InputStream::GetError() {
  if (read_position_ == size_) {
    return MakeUnexpectedEndOfStreamError(TARVO_ERROR_SITE(kSiteConstant));
  }
  return {};
}

// The pinned copies can be shared unchanged because their offsets count from the start of the
// unit's content, as start_ does, not from the window.
std::unique_ptr<InputStream> InputStream::Window(uint32_t start, uint32_t size) const {
  auto window = std::make_unique<InputStream>(manager_, unit_offset_, start, size);
  window->pinned_ = pinned_;
  return window;
}

std::unique_ptr<InputStream> InputStream::Clone() const {
  std::unique_ptr<InputStream> copy = Window(start_, size_);
  copy->read_position_ = std::min(read_position_, size_);
  return copy;
}

std::unique_ptr<InputStream> InputStream::SliceFromOffset(uint32_t offset, uint32_t length) const {
  // Tested before the offset, so that SliceToEnd and SliceFromCurrent get nullptr and not an
  // exception when they stand at the end of the window.
  if (length == 0) return nullptr;
  if (offset >= size_) throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
  return Window(start_ + offset, std::min(length, size_ - offset));
}

std::unique_ptr<InputStream> InputStream::SliceToEnd() {
  std::unique_ptr<InputStream> slice = SliceFromOffset(read_position_, size_ - read_position_);
  read_position_ = size_;
  return slice;
}

uint32_t InputStream::ReadLength() {
  uint8_t length[kLengthBytes];
  if (Read(length, kLengthBytes) != kLengthBytes) {
    throw MakeReadError(TARVO_ERROR_SITE(kSiteConstant), GetError());
  }
  return GetLittleEndian<uint32_t>(length);
}

std::unique_ptr<InputStream> InputStream::SliceFromCurrent() {
  // Taken before ReadLength moves the position, so the error points at the length word itself.
  const StreamPosition at = GetAbsolutePosition();
  const uint32_t length = ReadLength();
  // A length from the archive that passes the window is damage, not a shorter record.
  if (length > size_ - read_position_) {
    throw MakeMetadataCorruptedErrorAt(TARVO_ERROR_SITE(kSiteConstant), at);
  }
  std::unique_ptr<InputStream> slice = SliceFromOffset(read_position_, length);
  read_position_ += length;
  return slice;
}

// Describes the bytes without reading them. The range uses offsets in the unit's content, so it
// does not depend on this stream, only on the manager.
std::optional<RawRange> InputStream::RawAccessFromCurrent(uint32_t size) {
  if (size == 0) return std::nullopt;
  if (uint64_t{read_position_} + size > size_) {
    throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
  }
  const RawRange range{&manager_, unit_offset_, start_ + read_position_, size};
  read_position_ += size;
  return range;
}

std::optional<RawRange> InputStream::RawAccessFromCurrent() {
  const StreamPosition at = GetAbsolutePosition();
  const uint32_t length = ReadLength();
  // Checked here so that a bad length from the archive counts as metadata damage; the sized
  // overload would report the same excess as a usage error.
  if (length > size_ - read_position_) {
    throw MakeMetadataCorruptedErrorAt(TARVO_ERROR_SITE(kSiteConstant), at);
  }
  return RawAccessFromCurrent(length);
}

std::optional<RawRange> InputStream::RawAccessToEnd() {
  return RawAccessFromCurrent(size_ - read_position_);
}

StreamPosition DefaultPositionProducer::GetNextPosition() {
  if (ended_) throw MakeDataCorruptedError(TARVO_ERROR_SITE(kSiteConstant));
  if (!IsValidPosition(next_)) return kInvalidPosition;
  // Cleared up front; only kContinue sets it again, so the other outcomes leave no further
  // position.
  const StreamPosition current = std::exchange(next_, kInvalidPosition);
  const uint8_t type = manager_.GetUnitBlockType(current.unit_offset);
  if (EndsChain(type)) return current;
  uint64_t block_offset = 0;
  uint32_t block_bytes = 0;
  if (!manager_.GetUnitExtent(current.unit_offset, &block_offset, &block_bytes)) {
    throw MakeDataCorruptedErrorAtBlocks(TARVO_ERROR_SITE(kSiteConstant), type, current.unit_offset,
                                         0, 0);
  }
  const uint32_t padding = manager_.GetPaddingSize();
  uint64_t next_offset = block_offset + block_bytes;
  // Rounds up to a multiple of the padding size: an end at 18 with padding 128 gives (18 + 127) /
  // 128 * 128 = 128, and an end at 128 stays there.
  if (padding != 0) next_offset = (next_offset + padding - 1) / padding * padding;
  const UnitState state = manager_.ProbeUnit(next_offset, UnitCheck::kTrailer);
  const bool next_valid = state == UnitState::kValid || state == UnitState::kDescribed;
  const uint8_t next_type = next_valid ? manager_.GetUnitBlockType(next_offset) : 0;
  const Step step = next_valid && next_type == kRevertMarkerType
                        ? Step::kError
                        : ChainStep(type, next_valid, next_type);
  switch (step) {
    case Step::kContinue:
      next_ = {next_offset, 0};
      break;
    case Step::kEnd:
      break;
    case Step::kStop:
      ended_ = true;
      break;
    case Step::kError:
      throw MakeDataCorruptedErrorAtBlocks(TARVO_ERROR_SITE(kSiteConstant), type,
                                           current.unit_offset, next_type, next_offset);
  }
  return current;
}

std::unique_ptr<PositionProducer> CreateDefaultPositionProducer(InputStreamManager& manager,
                                                                uint64_t unit_offset,
                                                                uint32_t offset_in_unit) {
  return std::make_unique<DefaultPositionProducer>(manager,
                                                   StreamPosition{unit_offset, offset_in_unit});
}

SequenceInputStream::SequenceInputStream(InputStreamManager& manager,
                                         std::unique_ptr<PositionProducer> producer, uint64_t total)
    : manager_(manager), producer_(std::move(producer)), left_total_(total) {
  if (!producer_) {
    SafeAssertFailed("producer", __FILE__, __LINE__);
    throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
  }
  // An invalid first position is no error on this path: the stream is just empty and its first
  // read returns 0.
  if (left_total_ == kUnlimitedSize) {
    MoveToNextUnit(true);
    return;
  }
  position_ = producer_->GetNextPosition();
  if (!IsValidPosition(position_)) {
    throw MakeSizeLessThanExpectedError(TARVO_ERROR_SITE(kSiteConstant));
  }
  const uint32_t unpacked = manager_.GetUnpackedSize(position_.unit_offset);
  // An offset at or past the content gives 0, so the subtraction cannot wrap and Settle moves on
  // to the next unit.
  left_in_unit_ = position_.offset_in_unit < unpacked ? unpacked - position_.offset_in_unit : 0;
}

bool SequenceInputStream::MoveToNextUnit(bool first) {
  held_ = {};
  advance_needed_ = false;
  left_in_unit_ = 0;
  position_ = producer_->GetNextPosition();
  if (!IsValidPosition(position_)) return false;
  if (first && left_total_ != kUnlimitedSize) return true;
  ReadSubStreamSize();
  return IsValidPosition(position_);
}

// Sets the data size of the new unit and moves the position behind its header. A header word that
// cannot be read ends the stream by making the position invalid, without a throw.
void SequenceInputStream::ReadSubStreamSize() {
  if (left_total_ == kUnlimitedSize || position_.offset_in_unit != 0) {
    uint8_t word[kLengthBytes];
    if (manager_.ReadAt(position_.unit_offset, position_.offset_in_unit, word, kLengthBytes) !=
        kLengthBytes) {
      position_ = kInvalidPosition;
      return;
    }
    position_.offset_in_unit += kLengthBytes;
    left_in_unit_ = GetBlockPackedSize(GetLittleEndian<uint32_t>(word));
    return;
  }
  // A whole unit from its start: its sub-stream header is skipped unread.
  const uint32_t unpacked = manager_.GetUnpackedSize(position_.unit_offset);
  if (unpacked < kLengthBytes) {
    throw MakeDataCorruptedErrorAtBlocks(TARVO_ERROR_SITE(kSiteConstant),
                                         manager_.GetUnitBlockType(position_.unit_offset),
                                         position_.unit_offset, 0, 0);
  }
  left_in_unit_ = unpacked - kLengthBytes;
  position_.offset_in_unit += kLengthBytes;
}

bool SequenceInputStream::Settle() {
  // An empty sub-stream piece is passed over like a used-up unit.
  while (IsValidPosition(position_) && (advance_needed_ || left_in_unit_ == 0)) {
    std::unique_lock<std::recursive_mutex> shared;
    if (manager_.GetMutex() != nullptr) shared = std::unique_lock(*manager_.GetMutex());
    if (!MoveToNextUnit(false)) return false;
  }
  return IsValidPosition(position_);
}

// Serves both Read and Skip: a null destination moves the position without reading. The loop
// crosses units until the count is met, the chain ends or a read delivers nothing.
uint64_t SequenceInputStream::Transfer(uint8_t* destination, uint64_t count) {
  if (left_total_ != kUnlimitedSize) count = std::min(count, left_total_);
  uint64_t done = 0;
  while (count > 0 && Settle()) {
    const uint32_t wanted = static_cast<uint32_t>(std::min<uint64_t>(count, left_in_unit_));
    uint32_t got = wanted;
    if (destination != nullptr) {
      got = manager_.ReadAt(held_, position_.unit_offset, position_.offset_in_unit,
                            destination + done, wanted);
      if (got == 0) break;
    }
    position_.offset_in_unit += got;
    left_in_unit_ -= got;
    done += got;
    count -= got;
    // The move is only noted here and made by the next Settle, so the producer is not asked again
    // until bytes beyond this unit are wanted. A short read gives up the rest of the unit.
    if (left_in_unit_ == 0 || got < wanted) advance_needed_ = true;
  }
  if (left_total_ != kUnlimitedSize) left_total_ -= done;
  return done;
}

uint32_t SequenceInputStream::Read(void* destination, uint32_t count) {
  if (count == 0) {
    SafeAssertFailed("size > 0", __FILE__, __LINE__);
    return 0;
  }
  return static_cast<uint32_t>(Transfer(static_cast<uint8_t*>(destination), count));
}

uint64_t SequenceInputStream::Skip(uint64_t count) { return Transfer(nullptr, count); }

Common::Error SequenceInputStream::GetError() {
  if (left_total_ > 0 && IsValidPosition(position_)) return {};
  return MakeUnexpectedEndOfStreamError(TARVO_ERROR_SITE(kSiteConstant));
}

std::unique_ptr<InputStream> SequenceInputStream::SliceFromCurrent(uint32_t size) {
  if (size == 0) return nullptr;
  // Settling first lets the slice begin in the next unit when the current one is used up. It
  // cannot span two units, because an InputStream covers one.
  if (!Settle() || size > left_in_unit_) {
    throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
  }
  const StreamPosition at = position_;
  auto slice = std::make_unique<InputStream>(manager_, at.unit_offset, at.offset_in_unit, size);
  if (Skip(size) != size) throw MakeMetadataCorruptedErrorAt(TARVO_ERROR_SITE(kSiteConstant), at);
  return slice;
}

// The length word may be the last of its unit; the sized overload settles again, so the record
// then comes from the following unit.
std::unique_ptr<InputStream> SequenceInputStream::SliceFromCurrent() {
  uint8_t length[kLengthBytes];
  if (Read(length, kLengthBytes) != kLengthBytes) {
    throw MakeReadError(TARVO_ERROR_SITE(kSiteConstant), GetError());
  }
  return SliceFromCurrent(GetLittleEndian<uint32_t>(length));
}

uint32_t InputMark::GetUnitSize() {
  if (unit_size_ == kUnknownSize) throw MakeStreamCorruptedError(TARVO_ERROR_SITE(kSiteConstant));
  return unit_size_;
}

std::unique_ptr<Mark> InputMark::Clone() {
  return std::make_unique<InputMark>(unit_offset_, offset_in_unit_, unit_size_);
}

std::unique_ptr<Mark> CreateInputMark(uint64_t unit_offset, uint32_t offset_in_unit,
                                      uint32_t unit_size) {
  return std::make_unique<InputMark>(unit_offset, offset_in_unit, unit_size);
}

void SimpleInputStreamToIFile::Read(void* buffer, uint32_t size, uint32_t* done) {
  *done = 0;
  // The assignment happens only after the stream returns, so a throw leaves the 0 stored above.
  // Exceptions other than Common::Error pass through.
  try {
    *done = stream_.Read(buffer, size);
  } catch (const Common::Error& error) {
    SetFileObjectError(*this, error);
  }
}

}  // namespace ArchiveApi
