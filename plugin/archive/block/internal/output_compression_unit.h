// `OutputCompressionUnit`: one unit block on its way to an archive stream. An output stream fills
// it on the caller's thread; once queued, one compression thread packs it (`Compress`) and lays
// out its block (`PrepareWrite`), then the stream's write thread writes its buffers and gives it
// its offset (`SetStreamOffset`, which frees the buffers). Units are shared (`std::shared_ptr`) by
// streams, marks, queue members, the units they were cut from and the small units gathered into
// them; the offset is atomic because marks read it while the write thread sets it. Failures are
// thrown as `Common::Error` 0x1703E8 / 0x1703E9; broken invariants are safe assertions.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

namespace ArchiveApi {

class OutputStreamManagerImpl;

inline constexpr uint64_t kInvalidOffset = ~uint64_t{0};
// Content per buffer never passes this, so a full first buffer is exactly one cut piece.
inline constexpr uint32_t kBufferContentLimit = 2080561;
// A data unit is cut once its content passes this (`IsReadyToFinalize`).
inline constexpr uint32_t kCutThreshold = 2080560;
// `OutputCompressionUnit::TO_FINALIZE_SIZE`: blocks longer than this are traced when written.
inline constexpr uint32_t kToFinalizeSize = 0x1FC000;
inline constexpr uint32_t kNewBufferBytes = 0x200000;
// Room in front of each buffer for the largest block header plus spare.
inline constexpr uint32_t kBufferHeadRoom = 24;
// Units that reach the writer hold less than this (`MinimumOutputBuffersSize`).
inline constexpr uint32_t kMinimumOutputBuffersSize = 0x1000000;

// Memory of unit buffers. Full-size blocks are kept for reuse (up to a few dozen megabytes), so a
// stream does not fault in fresh pages for every unit.
struct BufferMemoryDeleter {
  uint32_t size = 0;
  void operator()(uint8_t* memory) const;
};

struct UnitBuffer {
  explicit UnitBuffer(uint32_t total_size, uint32_t head_room = kBufferHeadRoom);

  uint32_t UsedSize() const { return utilized - invalidated; }
  uint32_t FreeSize() const { return total - utilized; }
  uint8_t* Begin() { return data.get() + invalidated; }
  const uint8_t* Begin() const { return data.get() + invalidated; }
  void SetUsedSize(uint32_t size);

  std::unique_ptr<uint8_t[], BufferMemoryDeleter> data;
  uint32_t total;        // capacity
  uint32_t invalidated;  // bytes in front that are not content
  uint32_t utilized;     // end of the content
  uint32_t position;     // read cursor, between `invalidated` and `utilized`
};

// {unit offset, inner word, unpacked size}; ordered by offset in the unit-info set.
struct CommonUnitInfo {
  uint64_t unit_offset;
  uint32_t header_word;
  uint32_t unpacked_size;
};

// Unit information in ascending unit offset, as the unit-info records list it.
class UnitInfoSource {
 public:
  virtual ~UnitInfoSource() = default;
  virtual const CommonUnitInfo& Current() const = 0;
  virtual void Next() = 0;
  virtual bool IsValid() const = 0;
};

class OutputCompressionUnit {
 public:
  OutputCompressionUnit(uint8_t type, uint32_t level, uint32_t data_kind, uint16_t format_number,
                        OutputStreamManagerImpl* manager);
  OutputCompressionUnit(const OutputCompressionUnit&) = delete;
  OutputCompressionUnit& operator=(const OutputCompressionUnit&) = delete;

  // Content.
  uint32_t Write(const void* bytes, uint32_t size);
  // Appends past the per-buffer content limit, into the last buffer's free room first: the block
  // layout after packing, where the cut no longer matters.
  void Append(const void* bytes, uint32_t size);
  // Overwrites in place; needs position + size <= Size.
  uint32_t WriteAt(uint32_t position, const void* bytes, uint32_t size);
  void PushFront(const void* bytes, uint32_t size);
  std::unique_ptr<UnitBuffer> LeaveOutHead();
  std::unique_ptr<UnitBuffer> LeaveOutTail();
  void PutFront(std::unique_ptr<UnitBuffer> buffer);
  uint32_t Truncate(uint32_t size);
  void Finish();
  // Fixes the cut point once the content passes `kCutThreshold`; true when the unit is to be cut.
  bool IsReadyToFinalize(uint32_t header_position);
  // The buffer holding content `position` and the offset inside it.
  std::pair<UnitBuffer*, uint32_t> PositionToBuffer(uint32_t position);

  // Block.
  bool HasStreamOffset() const {
    return stream_offset_.load(std::memory_order_acquire) != kInvalidOffset;
  }
  uint64_t GetStreamOffset() const;
  // Needs `Finalized`; frees the buffers.
  void SetStreamOffset(uint64_t offset);
  uint8_t GetCompressionType() const;
  uint32_t GetHeaderWord() const;
  CommonUnitInfo GetUnitInfo() const;
  void Compress();
  void PrepareWrite(uint32_t padding_unit);

  // Links: `this` continues in `next` after a cut; `small` gives its content to this gathered unit.
  void LinkContinuation(const std::shared_ptr<OutputCompressionUnit>& next);
  void AbsorbSmallUnit(const std::shared_ptr<OutputCompressionUnit>& self,
                       OutputCompressionUnit& small);
  // An empty unit that is never written: its marks resolve to the end of `previous`.
  void Follow(std::shared_ptr<OutputCompressionUnit> previous) { followed_ = std::move(previous); }
  const std::shared_ptr<OutputCompressionUnit>& GetFollowed() const { return followed_; }

  uint32_t GetSize() const { return size_; }
  uint32_t GetPackedSize() const { return packed_size_; }
  uint32_t GetUnpackedSize() const { return unpacked_size_; }
  uint32_t GetFinalizedSize() const { return finalized_size_; }
  uint32_t GetAllocatedBytes() const { return allocated_bytes_; }
  uint8_t GetType() const { return type_; }
  void SetType(uint8_t type) { type_ = type; }
  uint32_t GetLevel() const { return level_; }
  uint32_t GetDataKind() const { return data_kind_; }
  uint16_t GetFormatNumber() const { return format_number_; }
  bool IsFinalized() const { return finalized_; }
  size_t GetBufferCount() const { return buffers_.size(); }
  OutputStreamManagerImpl* GetManager() const { return manager_; }
  const std::shared_ptr<OutputCompressionUnit>& GetParent() const { return parent_; }
  const std::shared_ptr<OutputCompressionUnit>& GetContinuation() const { return continuation_; }
  int32_t GetShift() const { return shift_; }
  const std::deque<std::unique_ptr<UnitBuffer>>& Buffers() const { return buffers_; }

 private:
  UnitBuffer& AddBuffer();

  std::deque<std::unique_ptr<UnitBuffer>> buffers_;
  uint32_t size_ = 0;           // content bytes; after `PrepareWrite` the block's length
  uint32_t packed_size_ = 0;    // PS of the inner word
  uint32_t unpacked_size_ = 0;  // content length without the length word
  std::atomic<uint64_t> stream_offset_ = kInvalidOffset;
  bool finalized_ = false;
  OutputStreamManagerImpl* manager_;
  std::shared_ptr<OutputCompressionUnit> parent_;        // the gathered unit holding our content
  std::shared_ptr<OutputCompressionUnit> continuation_;  // the rest of our stream after a cut
  std::shared_ptr<OutputCompressionUnit> followed_;      // the unit an empty one stands behind
  int32_t shift_ = 0;
  uint8_t type_;
  uint32_t level_;
  uint32_t finalized_size_ = 0;                // the cut point; 0 while not fixed
  std::atomic<uint32_t> allocated_bytes_ = 0;  // read by the queue's budget check
  uint16_t format_number_;
  uint32_t data_kind_;
};

}  // namespace ArchiveApi
