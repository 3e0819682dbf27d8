// The byte streams of the reading side, all over an `InputStreamManager`: `InputStream`, a window
// over one unit's content; `SequenceInputStream`, which follows a chain of units given by a
// `PositionProducer`; `DefaultPositionProducer`, the chain of one written output stream;
// `InputMark`, a remembered position; raw ranges; and `SimpleInputStreamToIFile`.
//
// Each object is used by one thread at a time; they borrow the manager. Missing or damaged units
// read short, and `GetError` then says 0x1703EA; a length read from the archive that passes the
// bytes left is 0x1703EE with the position; chain faults are 0x1703EF; arguments beyond a window
// are 0x1703E9.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "plugin/archive/block/input_stream_manager.h"
#include "plugin/archive/block/output_streams.h"
#include "plugin/archive/block/simple_input_stream.h"
#include "plugin/file/model/file_object.h"

namespace ArchiveApi {

inline constexpr uint64_t kUnlimitedSize = ~uint64_t{0};

// Bytes of a unit to read later through the manager.
struct RawRange {
  InputStreamManager* manager;
  uint64_t unit_offset;
  uint32_t offset_in_unit;
  uint32_t size;
};

// Copies of byte ranges of one unit's content, taken while the unit was loaded, so that reading
// them again unpacks nothing. Immutable once a stream holds it, and then shared by its clones and
// slices.
class PinnedBytes {
 public:
  // Ranges come in ascending order of content offset; one that overlaps the last is left out.
  void Add(uint32_t offset, const uint8_t* bytes, uint32_t size);
  // Copies [offset, offset + count) when one range holds all of it.
  bool CopyOut(uint32_t offset, void* destination, uint32_t count) const;
  size_t size() const { return bytes_.size(); }

 private:
  struct Range {
    uint32_t offset;  // in the unit's content
    uint32_t size;
    size_t at;  // in bytes_
  };
  std::vector<Range> ranges_;
  std::vector<uint8_t> bytes_;
};

class InputStream : public SimpleInputStream {
 public:
  InputStream(InputStreamManager& manager, uint64_t unit_offset, uint32_t start, uint32_t size)
      : manager_(manager), unit_offset_(unit_offset), start_(start), size_(size) {}
  // The window of the u32 length at the position and the bytes after it; 0x1703EE when the length
  // cannot be read or passes the unit's content.
  static std::unique_ptr<InputStream> CreateInstance(InputStreamManager& manager,
                                                     uint64_t unit_offset, uint32_t offset_in_unit);

  uint32_t Read(void* destination, uint32_t count) override;
  uint64_t Skip(uint64_t count) override;
  Common::Error GetError() override;

  bool IsEnd() const { return read_position_ >= size_; }
  void Rewind() { read_position_ = 0; }
  // {unit offset, start of the window}.
  StreamPosition GetPosition() const { return {unit_offset_, start_}; }
  // Where the next byte comes from.
  StreamPosition GetAbsolutePosition() const { return {unit_offset_, start_ + read_position_}; }
  uint32_t GetSize() const { return size_; }
  uint32_t GetReadPosition() const { return read_position_; }
  InputStreamManager& GetManager() const { return manager_; }
  // Reads that the copies cover come from them; clones and slices share them.
  void Pin(std::shared_ptr<const PinnedBytes> pinned) { pinned_ = std::move(pinned); }
  std::unique_ptr<InputStream> Clone() const;

  // No stream for length 0; 0x1703E9 for an offset at or past the size; the length is clamped.
  std::unique_ptr<InputStream> SliceFromOffset(uint32_t offset, uint32_t length) const;
  std::unique_ptr<InputStream> SliceToEnd();
  // Reads a u32 length L and cuts the next L bytes (none for 0). 0x1703EC when the length is
  // missing, 0x1703EE when L passes the bytes left.
  std::unique_ptr<InputStream> SliceFromCurrent();
  std::optional<RawRange> RawAccessFromCurrent(uint32_t size);
  std::optional<RawRange> RawAccessFromCurrent();
  std::optional<RawRange> RawAccessToEnd();

 private:
  uint32_t ReadLength();
  std::unique_ptr<InputStream> Window(uint32_t start, uint32_t size) const;

  InputStreamManager& manager_;
  uint64_t unit_offset_;
  uint32_t start_;
  uint32_t size_;
  uint32_t read_position_ = 0;
  std::shared_ptr<const PinnedBytes> pinned_;
};

class PositionProducer {
 public:
  virtual ~PositionProducer() = default;
  // The next unit position; invalid when there is none.
  virtual StreamPosition GetNextPosition() = 0;
};

// Walks the units of one output stream from its first: whole-stream, gathered and last units end
// the chain; first and middle units continue in middle or last units; padding continues in
// padding continuations. A broken chain is 0x1703EF naming both blocks.
class DefaultPositionProducer : public PositionProducer {
 public:
  DefaultPositionProducer(InputStreamManager& manager, StreamPosition first)
      : manager_(manager), next_(first) {}
  StreamPosition GetNextPosition() override;

 private:
  InputStreamManager& manager_;
  StreamPosition next_;
  bool ended_ = false;
};

std::unique_ptr<PositionProducer> CreateDefaultPositionProducer(InputStreamManager& manager,
                                                                uint64_t unit_offset,
                                                                uint32_t offset_in_unit);

class SequenceInputStream : public SimpleInputStream {
 public:
  // With an unlimited total the first position starts with a sub-stream header; with a known total
  // it is read from as it stands (0x1703F0 when the producer has none).
  SequenceInputStream(InputStreamManager& manager, std::unique_ptr<PositionProducer> producer,
                      uint64_t total = kUnlimitedSize);

  uint32_t Read(void* destination, uint32_t count) override;
  uint64_t Skip(uint64_t count) override;
  Common::Error GetError() override;

  // An `InputStream` over the next `size` bytes of the current unit, which this stream skips.
  std::unique_ptr<InputStream> SliceFromCurrent(uint32_t size);
  std::unique_ptr<InputStream> SliceFromCurrent();
  StreamPosition GetAbsolutePosition() const { return position_; }
  InputStreamManager& GetManager() const { return manager_; }

 private:
  // Takes the next unit from the producer; false when the chain has ended.
  bool MoveToNextUnit(bool first);
  void ReadSubStreamSize();
  // Moves on when the current unit is used up; false at the end.
  bool Settle();
  uint64_t Transfer(uint8_t* destination, uint64_t count);

  InputStreamManager& manager_;
  std::unique_ptr<PositionProducer> producer_;
  StreamPosition position_ = kInvalidPosition;
  uint32_t left_in_unit_ = 0;
  uint64_t left_total_;
  bool advance_needed_ = false;
  HeldUnit held_;
};

class InputMark : public Mark {
 public:
  InputMark(uint64_t unit_offset, uint32_t offset_in_unit, uint32_t unit_size)
      : unit_offset_(unit_offset), unit_size_(unit_size), offset_in_unit_(offset_in_unit) {}
  bool IsValid() override { return true; }
  uint64_t GetUnitOffset() override { return unit_offset_; }
  // 0x1703E8 when the size was not known.
  uint32_t GetUnitSize() override;
  uint32_t GetOffsetInUnit() override { return offset_in_unit_; }
  std::unique_ptr<Mark> Clone() override;

 private:
  uint64_t unit_offset_;
  uint32_t unit_size_;
  uint32_t offset_in_unit_;
};

std::unique_ptr<Mark> CreateInputMark(uint64_t unit_offset, uint32_t offset_in_unit,
                                      uint32_t unit_size);

// An `i_file` over a stream: a throw of the stream lands in the error slot and the read gives 0.
class SimpleInputStreamToIFile : public i_file {
 public:
  explicit SimpleInputStreamToIFile(SimpleInputStream& stream) : stream_(stream) {}
  void Read(void* buffer, uint32_t size, uint32_t* done) override;

 private:
  SimpleInputStream& stream_;
};

}  // namespace ArchiveApi
