/*
 * Collects the bytes of one unit in a chain of buffers, packs them and lays them out as a block
 * with header, padding and trailer. The content methods keep `size_` equal to the used bytes of
 * the buffers and `allocated_bytes_` in step with their capacity. `Compress` must come before
 * `PrepareWrite`, and `Finish` before `SetStreamOffset`, which frees the buffers and publishes the
 * offset. Head room in the front buffer lets a prefix and the block header go in without moving
 * content. Full-size buffer memory is recycled through a mutex-guarded pool shared by the units.
 */
#include "plugin/archive/block/internal/output_compression_unit.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/block/block_format.h"
#include "plugin/archive/block/internal/compress.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/foundation/system/little_endian.h"

namespace ArchiveApi {
namespace {

constexpr uint64_t kSiteConstant = 0x91A7C3E05B2D6F14;

constexpr size_t kKeptBuffers = 16;

std::mutex& PoolMutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<std::unique_ptr<uint8_t[]>>& Pool() {
  static std::vector<std::unique_ptr<uint8_t[]>> pool;
  return pool;
}

// Only the standard size is pooled, so a recycled block fits without a size check. The memory is
// not cleared and may hold an earlier unit's bytes, so nothing past `utilized` counts as content.
uint8_t* AllocateBufferMemory(uint32_t size) {
  if (size == kNewBufferBytes) {
    std::lock_guard lock(PoolMutex());
    if (!Pool().empty()) {
      uint8_t* memory = Pool().back().release();
      Pool().pop_back();
      return memory;
    }
  }
  return new uint8_t[size];
}

}  // namespace

// `size` must be the size the memory was allocated with, as it decides between pool and heap.
void BufferMemoryDeleter::operator()(uint8_t* memory) const {
  if (size == kNewBufferBytes) {
    std::lock_guard lock(PoolMutex());
    if (Pool().size() < kKeptBuffers) {
      Pool().emplace_back(memory);
      return;
    }
  }
  delete[] memory;
}

// Starts empty, with all three offsets at the end of the head room. Head room equal to
// `total_size` leaves no free space, so such a buffer is filled backwards, as `PushFront` does.
UnitBuffer::UnitBuffer(uint32_t total_size, uint32_t head_room)
    : data(AllocateBufferMemory(total_size), BufferMemoryDeleter{total_size}),
      total(total_size),
      invalidated(head_room),
      utilized(head_room),
      position(head_room) {}

void UnitBuffer::SetUsedSize(uint32_t size) {
  utilized = invalidated + size;
  position = std::min(position, utilized);
  TARVO_SAFE_ASSERT(utilized <= total);
}

OutputCompressionUnit::OutputCompressionUnit(uint8_t type, uint32_t level, uint32_t data_kind,
                                             uint16_t format_number,
                                             OutputStreamManagerImpl* manager)
    : manager_(manager),
      type_(type),
      level_(level),
      format_number_(format_number),
      data_kind_(data_kind) {}

UnitBuffer& OutputCompressionUnit::AddBuffer() {
  buffers_.push_back(std::make_unique<UnitBuffer>(kNewBufferBytes));
  allocated_bytes_ += kNewBufferBytes;
  return *buffers_.back();
}

// A new buffer has 2097152 - 24 = 2097128 free bytes but takes only 2080561 here; `Append` may use
// the rest. A full buffer gets a successor at once, even with nothing left to write, so an empty
// last buffer is normal until `Finish` drops it.
uint32_t OutputCompressionUnit::Write(const void* bytes, uint32_t size) {
  const auto* from = static_cast<const uint8_t*>(bytes);
  if (buffers_.empty()) AddBuffer();
  // Appending is the only use: content always ends in the last buffer.
  uint32_t left = size;
  while (true) {
    UnitBuffer* buffer = buffers_.back().get();
    const uint32_t room =
        std::min(buffer->FreeSize(),
                 kBufferContentLimit - std::min(kBufferContentLimit, buffer->UsedSize()));
    const uint32_t count = std::min(room, left);
    if (count != 0) {
      std::memcpy(buffer->data.get() + buffer->utilized, from, count);
      buffer->utilized += count;
      from += count;
      left -= count;
    }
    const bool full = buffer->FreeSize() == 0 || buffer->UsedSize() >= kBufferContentLimit;
    if (full) AddBuffer();
    if (left == 0) break;
  }
  size_ += size;
  return size;
}

void OutputCompressionUnit::Append(const void* bytes, uint32_t size) {
  const auto* from = static_cast<const uint8_t*>(bytes);
  uint32_t left = size;
  if (!buffers_.empty()) {
    UnitBuffer& last = *buffers_.back();
    const uint32_t count = std::min(left, last.FreeSize());
    std::memcpy(last.data.get() + last.utilized, from, count);
    last.utilized += count;
    from += count;
    left -= count;
  }
  if (left != 0) {
    // This buffer has exactly the remaining size and no head room, so a block header could not go
    // in front of it.
    buffers_.push_back(std::make_unique<UnitBuffer>(left, 0));
    allocated_bytes_ += left;
    std::memcpy(buffers_.back()->data.get(), from, left);
    buffers_.back()->utilized = left;
  }
  size_ += size;
}

uint32_t OutputCompressionUnit::WriteAt(uint32_t position, const void* bytes, uint32_t size) {
  TARVO_SAFE_ASSERT(position + size <= size_);
  // Summed in 64 bits, since position 4294967290 plus size 10 would wrap to 4 in 32 bits.
  if (static_cast<uint64_t>(position) + size > size_) {
    throw MakeStreamCorruptedError(TARVO_ERROR_SITE(kSiteConstant));
  }
  const auto* from = static_cast<const uint8_t*>(bytes);
  uint32_t left = size;
  uint32_t at = position;
  while (left != 0) {
    auto [buffer, offset] = PositionToBuffer(at);
    const uint32_t count = std::min(left, buffer->UsedSize() - offset);
    std::memcpy(buffer->Begin() + offset, from, count);
    from += count;
    at += count;
    left -= count;
  }
  return size;
}

void OutputCompressionUnit::PushFront(const void* bytes, uint32_t size) {
  // With enough head room no buffer is added: 4 bytes move `invalidated` from 24 to 20. Otherwise
  // a buffer of just this size goes in front and ends up with no head room.
  if (buffers_.empty() || buffers_.front()->invalidated < size) {
    auto head = std::make_unique<UnitBuffer>(size, size);
    TARVO_SAFE_ASSERT(head->invalidated == size);
    allocated_bytes_ += size;
    buffers_.push_front(std::move(head));
  }
  UnitBuffer& head = *buffers_.front();
  head.invalidated -= size;
  head.position = head.invalidated;
  std::memcpy(head.data.get() + head.invalidated, bytes, size);
  size_ += size;
}

std::unique_ptr<UnitBuffer> OutputCompressionUnit::LeaveOutHead() {
  if (buffers_.empty()) {
    SafeAssertFailed("!Buffers.empty()", __FILE__, __LINE__);
    throw MakeStreamCorruptedError(TARVO_ERROR_SITE_AT(kSiteConstant, "LeaveOutHead", 1));
  }
  std::unique_ptr<UnitBuffer> head = std::move(buffers_.front());
  buffers_.pop_front();
  size_ -= head->UsedSize();
  // Clamped so that the unsigned counter stops at 0 instead of wrapping.
  allocated_bytes_ -= std::min<uint32_t>(allocated_bytes_.load(), head->total);
  return head;
}

std::unique_ptr<UnitBuffer> OutputCompressionUnit::LeaveOutTail() {
  if (buffers_.empty()) {
    SafeAssertFailed("!Buffers.empty()", __FILE__, __LINE__);
    throw MakeStreamCorruptedError(TARVO_ERROR_SITE_AT(kSiteConstant, "LeaveOutTail", 1));
  }
  std::unique_ptr<UnitBuffer> tail = std::move(buffers_.back());
  buffers_.pop_back();
  size_ -= tail->UsedSize();
  allocated_bytes_ -= std::min<uint32_t>(allocated_bytes_.load(), tail->total);
  return tail;
}

void OutputCompressionUnit::PutFront(std::unique_ptr<UnitBuffer> buffer) {
  size_ += buffer->UsedSize();
  allocated_bytes_ += buffer->total;
  buffers_.push_front(std::move(buffer));
}

// With buffers of 500 and 100 used bytes, removing 150 drops the last and shortens the first to
// 450. The cut point is cleared because it may now lie past the end; `IsReadyToFinalize` can then
// fix a new one.
uint32_t OutputCompressionUnit::Truncate(uint32_t size) {
  const uint32_t removed = std::min(size, size_);
  uint32_t left = removed;
  while (left != 0 && !buffers_.empty()) {
    UnitBuffer& last = *buffers_.back();
    if (last.UsedSize() > left) {
      last.SetUsedSize(last.UsedSize() - left);
      break;
    }
    left -= last.UsedSize();
    allocated_bytes_ -= std::min<uint32_t>(allocated_bytes_.load(), last.total);
    buffers_.pop_back();
  }
  size_ -= removed;
  finalized_size_ = 0;
  return removed;
}

// `Write` leaves at most one empty buffer at the end, so a single check is enough.
void OutputCompressionUnit::Finish() {
  if (!buffers_.empty() && buffers_.back()->UsedSize() == 0) {
    allocated_bytes_ -= std::min<uint32_t>(allocated_bytes_.load(), buffers_.back()->total);
    buffers_.pop_back();
  }
  finalized_ = true;
}

// Answers true once; the fixed cut point then makes later calls return false until `Truncate`
// clears it. The cut normally falls at the end of the first buffer. With 2080561 bytes there,
// header position 2080541 keeps it, as adding 20 gives exactly 2080561, while 2080542 moves it to
// the end of all content.
bool OutputCompressionUnit::IsReadyToFinalize(uint32_t header_position) {
  if (buffers_.empty()) {
    throw MakeStreamCorruptedError(TARVO_ERROR_SITE_AT(kSiteConstant, "IsReadyToFinalize", 1));
  }
  if (finalized_size_ != 0 || size_ <= kCutThreshold) return false;
  finalized_size_ = buffers_.front()->UsedSize();
  TARVO_SAFE_ASSERT(size_ >= finalized_size_);
  // A piece of fewer than 16 bytes of the current sub-stream is not worth its own header.
  if (finalized_size_ < static_cast<uint64_t>(header_position) + 20) finalized_size_ = size_;
  return true;
}

// For buffers of 100 and 50 bytes, position 100 gives the second at offset 0, and 150, the end of
// the content, gives its offset 50, just past the last byte. 151 throws.
std::pair<UnitBuffer*, uint32_t> OutputCompressionUnit::PositionToBuffer(uint32_t position) {
  uint32_t start = 0;
  for (auto& buffer : buffers_) {
    if (position < start + buffer->UsedSize()) return {buffer.get(), position - start};
    start += buffer->UsedSize();
  }
  if (position == start && !buffers_.empty()) {
    return {buffers_.back().get(), buffers_.back()->UsedSize()};
  }
  throw MakeStreamCorruptedError(TARVO_ERROR_SITE_AT(kSiteConstant, "PositionToBuffer", 1));
}

uint64_t OutputCompressionUnit::GetStreamOffset() const {
  // Loaded once, so the check and the result use the same value.
  const uint64_t offset = stream_offset_.load(std::memory_order_acquire);
  if (offset == kInvalidOffset) {
    throw MakeStreamCorruptedError(TARVO_ERROR_SITE_AT(kSiteConstant, "GetStreamOffset", 1));
  }
  return offset;
}

void OutputCompressionUnit::SetStreamOffset(uint64_t offset) {
  TARVO_SAFE_ASSERT(finalized_);
  // The offset is stored last, so a thread that sees it also sees the writes made before it.
  // `kInvalidOffset` is accepted too and then just frees the memory.
  buffers_.clear();
  allocated_bytes_ = 0;
  stream_offset_.store(offset, std::memory_order_release);
}

uint8_t OutputCompressionUnit::GetCompressionType() const {
  return CompressionNibbleOfLevel(level_);
}

uint32_t OutputCompressionUnit::GetHeaderWord() const {
  return MakeBlockHeaderWord(type_, GetCompressionType(), packed_size_);
}

CommonUnitInfo OutputCompressionUnit::GetUnitInfo() const {
  return {GetStreamOffset(), GetHeaderWord(), unpacked_size_};
}

// Non-empty content must hold at least the 4 length bytes: 1000 bytes of data give `size_` 1004
// and an unpacked size of 1000. If the packer throws, the buffers and `size_` are still unchanged.
void OutputCompressionUnit::Compress() {
  if (size_ == 0) return;
  if (buffers_.empty()) throw MakeStreamCorruptedError(TARVO_ERROR_SITE(kSiteConstant));
  // The compression thread has put the content length in front of the content.
  unpacked_size_ = size_ - 4;
  // Stored content in one buffer already is its payload.
  if (level_ == 0 && buffers_.size() == 1) return;
  std::unique_ptr<Compressor> processor = CreateArchiveCompressor(level_);
  const uint32_t bound = processor->GetMaxOutputSize(size_);
  std::unique_ptr<UnitBuffer> joined;
  const uint8_t* content = buffers_.front()->Begin();
  // The processor needs contiguous input, so several buffers are joined first; stored units take
  // this path just to become one buffer.
  if (buffers_.size() > 1) {
    joined = std::make_unique<UnitBuffer>(size_, 0);
    uint32_t at = 0;
    for (const auto& buffer : buffers_) {
      std::memcpy(joined->data.get() + at, buffer->Begin(), buffer->UsedSize());
      at += buffer->UsedSize();
    }
    content = joined->data.get();
  }
  // Head room of 24 plus 4 more, in 64 bits because the bound may be close to the 32-bit limit.
  // Smaller results get a standard buffer, whose memory the pool can reuse.
  const uint64_t wanted = static_cast<uint64_t>(bound) + 28;
  const uint32_t total = wanted >= kNewBufferBytes
                             ? static_cast<uint32_t>(std::min<uint64_t>(wanted, UINT32_MAX))
                             : kNewBufferBytes;
  auto output = std::make_unique<UnitBuffer>(total);
  const ProcessSizes done =
      processor->Process(output->Begin(), content, {size_, total - kBufferHeadRoom});
  output->SetUsedSize(done.output);
  // Not possible earlier, because `content` may point into the old front buffer while `Process`
  // runs.
  buffers_.clear();
  buffers_.push_back(std::move(output));
  allocated_bytes_ = total;
  size_ = done.output;
}

// Run it once per unit, as it turns `size_` from payload length into block length. The block is
// header, payload, zeros and trailer; `packed_size_` covers all but the header, and the total is a
// multiple of `padding_unit`.
void OutputCompressionUnit::PrepareWrite(uint32_t padding_unit) {
  if (padding_unit == 0) {
    SafeAssertFailed("padding", __FILE__, __LINE__);
    padding_unit = 1;
  }
  const uint32_t header_bytes = UnitHeaderBytes(format_number_, type_);
  const uint64_t packed = PaddedPackedSize(size_, header_bytes, padding_unit);
  if (packed > kMaxPackedSize) {
    throw MakeBlockTooBigError(TARVO_ERROR_SITE(kSiteConstant), size_);
  }
  packed_size_ = static_cast<uint32_t>(packed);
  const uint8_t nibble = GetCompressionType();
  // Computed before `Append`, which adds the tail to `size_`.
  const uint32_t zeros = packed_size_ - kTrailerBytes - size_;
  std::vector<uint8_t> tail(zeros + kTrailerBytes, 0);
  PutLittleEndian(tail.data() + zeros, MakeBlockHeaderWord(kTrailerType, nibble, packed_size_), 4);
  Append(tail.data(), static_cast<uint32_t>(tail.size()));
  // The header must lie directly in front of the payload, so a front buffer whose head room is
  // used up is refused.
  if (buffers_.empty() || buffers_.front()->invalidated < header_bytes) {
    throw MakeInvalidApiUsageError(TARVO_ERROR_SITE_AT(kSiteConstant, "PrepareWrite", 1));
  }
  const uint32_t inner = MakeBlockHeaderWord(type_, nibble, packed_size_);
  uint8_t header[kCheckHeaderBytes];
  if (header_bytes == kCheckHeaderBytes) {
    MakeCheckHeader(inner, header);
  } else {
    PutLittleEndian(header, inner, 4);
  }
  UnitBuffer& head = *buffers_.front();
  head.invalidated -= header_bytes;
  std::memcpy(head.data.get() + head.invalidated, header, header_bytes);
  size_ += header_bytes;
  TARVO_SAFE_ASSERT(size_ % padding_unit == 0);
  TARVO_SAFE_ASSERT(size_ == packed_size_ + header_bytes);
}

// Needs the cut point to be fixed already. For a cut at 2080561 the shift is -2080561, so position
// 2080600 here becomes 39 in `next`.
void OutputCompressionUnit::LinkContinuation(const std::shared_ptr<OutputCompressionUnit>& next) {
  continuation_ = next;
  next->shift_ = -static_cast<int32_t>(finalized_size_);
}

void OutputCompressionUnit::AbsorbSmallUnit(const std::shared_ptr<OutputCompressionUnit>& self,
                                            OutputCompressionUnit& small) {
  // Must precede the copy, which empties `small` and grows `size_`. With 300 bytes already
  // gathered the shift is 300, so byte 10 of `small` ends up at 310.
  if (small.size_ != 0) {
    TARVO_SAFE_ASSERT(type_ == small.type_);
    small.shift_ = static_cast<int32_t>(size_);
    small.parent_ = self;
  }
  while (!small.buffers_.empty()) {
    std::unique_ptr<UnitBuffer> head = small.LeaveOutHead();
    const uint32_t written = Write(head->Begin(), head->UsedSize());
    TARVO_SAFE_ASSERT(written == head->UsedSize());
  }
  // `SetStreamOffset` asserts this flag. The invalid offset leaves `small` without a place of its
  // own, and `parent_` and `shift_` tell where its content went.
  small.finalized_ = true;
  small.SetStreamOffset(kInvalidOffset);
}

}  // namespace ArchiveApi
