#include "plugin/archive/block/input_stream_manager.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/block/archive_requests.h"
#include "plugin/archive/block/block_format.h"
#include "plugin/archive/block/compressor_data_process.h"
#include "plugin/archive/block/internal/compress.h"
#include "plugin/file/local/posix_file.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/file/model/file_object.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/system/little_endian.h"
#include "plugin/streams/crypt/crypt_requests.h"

namespace ArchiveApi {
namespace {

constexpr uint64_t kSiteConstant = 0x5C0E7A9128D4B3F1;
constexpr uint32_t kFirstReadBytes = 2048;
constexpr uint32_t kQuickCheckBytes = 1024;
constexpr uint32_t kContentWordBytes = 4;
// Raising this code while opening is passed on; every other engine error only fails the open.
constexpr uint32_t kPassedOnOpenError = 0x170403;
constexpr uint32_t kEngineFacility = 0x17;
// From this format number on, a metadata unit without a check header is not trusted.
constexpr uint16_t kFirstFormatRequiringCheckHeader = 516;

// Buffers from this size take a whole pooled block: fresh multi-megabyte allocations would fault in
// new pages for every unit read. Smaller ones are made to measure: the cache is charged a buffer's
// capacity, and a unit of 1 MiB in a 2 MiB block counted twice its size, so that the metadata cache
// held half the units it has room for.
constexpr uint32_t kPooledBufferThreshold = kNewBufferBytes / 4 * 3;
// What an unpacked portion holds beyond the content it is sized for.
constexpr uint32_t kStreamEndRoomBytes = 64;
// A stored payload longer than the first read stays in the file: copies of at least
// kDirectReadBytes read straight into the caller's buffer, shorter ones through one piece that the
// unit keeps and refills (charged to the cache once). Reading in order, that buffer stays in the
// processor's cache and nothing is kept that was read already.
constexpr uint32_t kDirectReadBytes = 0x10000;
constexpr uint32_t kStoredPieceBytes = 0x20000;

// Smaller buffers from this size are kept when their unit goes, for the next unit of any archive,
// up to the size of the metadata cache: a fresh megabyte comes from the kernel a page at a time,
// and faulting the pages in costs more than unpacking into them, so an archive opened again paid
// for its memory each time. Their sizes are rounded up to a class, so that units of about one size
// share them.
constexpr uint32_t kKeptBufferMinimumBytes = 0x40000;
constexpr uint32_t kKeptBufferClassBytes = 0x10000;
constexpr uint64_t kKeptBufferLimitBytes = kMetadataUnitCacheBytes;

class KeptBuffers {
 public:
  std::unique_ptr<UnitBuffer> Take(uint32_t size) {
    {
      std::lock_guard lock(mutex_);
      for (auto it = buffers_.begin(); it != buffers_.end(); ++it) {
        if ((*it)->total != size) continue;
        std::unique_ptr<UnitBuffer> buffer = std::move(*it);
        buffers_.erase(it);
        bytes_ -= buffer->total;
        buffer->invalidated = buffer->utilized = buffer->position = 0;
        return buffer;
      }
    }
    return std::make_unique<UnitBuffer>(size, 0);
  }

  void Keep(std::unique_ptr<UnitBuffer> buffer) {
    if (!buffer || !IsKept(buffer->total)) return;
    std::lock_guard lock(mutex_);
    // The oldest go first, so that the sizes kept follow the units read.
    while (!buffers_.empty() && bytes_ + buffer->total > kKeptBufferLimitBytes) {
      bytes_ -= buffers_.front()->total;
      buffers_.pop_front();
    }
    bytes_ += buffer->total;
    buffers_.push_back(std::move(buffer));
  }

  static bool IsKept(uint32_t size) {
    return size >= kKeptBufferMinimumBytes && size < kPooledBufferThreshold;
  }

 private:
  std::mutex mutex_;
  std::deque<std::unique_ptr<UnitBuffer>> buffers_;
  uint64_t bytes_ = 0;
};

// Made on first use and kept to the end: units may go during static destruction.
KeptBuffers& GetKeptBuffers() {
  static KeptBuffers* const kept = new KeptBuffers;
  return *kept;
}

std::unique_ptr<UnitBuffer> MakeBuffer(uint32_t size) {
  if (size >= kPooledBufferThreshold) return std::make_unique<UnitBuffer>(kNewBufferBytes, 0);
  const uint32_t rounded =
      (size + kKeptBufferClassBytes - 1) / kKeptBufferClassBytes * kKeptBufferClassBytes;
  if (!KeptBuffers::IsKept(rounded)) return std::make_unique<UnitBuffer>(size, 0);
  return GetKeptBuffers().Take(rounded);
}

bool IsEngineError(const Common::Error& error) {
  return (error.GetCode() >> 16) == kEngineFacility;
}

bool IsMetadataType(uint8_t type) { return type == kRevertMarkerType || type == kMetadataUnitType; }

bool BelongsToStream(uint8_t type, bool metadata) {
  if (metadata) return IsMetadataType(type);
  switch (type) {
    case kPaddingBlockType:
    case kPaddingContinuationType:
    case kGatheredUnitType:
    case kWholeStreamUnitType:
    case kFirstUnitType:
    case kMiddleUnitType:
    case kLastUnitType:
      return true;
    default:
      return false;
  }
}

// Seek and read on the archive file itself, one pair at a time.
class PreadEmulation : public pread_file {
 public:
  explicit PreadEmulation(ri_file& file) : file_(file) {}
  Common::Error Pread(void* buffer, uint64_t offset, uint32_t size, uint32_t* done) override {
    std::lock_guard lock(mutex_);
    *done = 0;
    file_.Seek(offset);
    if (file_.HasError()) return TakeFileObjectError(file_);
    file_.Read(buffer, size, done);
    return TakeFileObjectError(file_);
  }

 private:
  ri_file& file_;
  std::mutex mutex_;
};

}  // namespace

// One unit's entry in the cache's handle table.
struct UnitHandle {
  uint64_t offset;
  uint32_t word = kUnknownWord;  // inner word, packed size raised by a check header; 0: no unit
  uint32_t unpacked_size = kUnknownSize;
  std::shared_ptr<InputCompressionUnit> loaded;
  UnitState state = UnitState::kAbsent;
  std::list<uint64_t>::iterator lru_position;
  uint64_t charged = 0;
};

// One loaded unit: its raw block read in pieces of at most 2 MiB, unpacked on demand into
// portions of at most 2 MiB; or, stored and longer than the first read, its head and trailer, the
// rest read from the file when asked for. Content positions count from the byte after the size
// word.
class InputCompressionUnit : private InputBufferProducer, private OutputBufferRecipient {
 public:
  InputCompressionUnit(InputStreamManager& manager, uint64_t offset)
      : manager_(manager), offset_(offset) {}
  ~InputCompressionUnit() override {
    manager_.KeepStoredPiece(std::move(stored_piece_));
    for (Portion& portion : portions_) GetKeptBuffers().Keep(std::move(portion.buffer));
    for (std::unique_ptr<UnitBuffer>& piece : raw_) GetKeptBuffers().Keep(std::move(piece));
  }
  InputCompressionUnit(const InputCompressionUnit&) = delete;
  InputCompressionUnit& operator=(const InputCompressionUnit&) = delete;

  // False when there is no valid unit at the offset; `word` then tells whether a header was read
  // (0 when not even four bytes were there).
  bool Open(uint32_t known_word);

  uint32_t word() const { return word_; }
  uint8_t type() const { return GetBlockType(word_); }
  uint8_t nibble() const { return GetBlockCompression(word_); }
  bool has_check_header() const { return check_extra_ != 0; }
  uint32_t BlockBytes() const { return GetBlockPackedSize(word_) + kTrailerBytes; }
  uint32_t unpacked_size() const { return unpacked_size_; }

  // Copies content bytes; returns the count copied and, when they changed since the last copy
  // reported them, the bytes now charged to the cache.
  uint32_t Copy(uint32_t position, void* destination, uint32_t count,
                std::optional<uint64_t>* charged);
  bool Check(UnitCheck check);
  uint64_t Charged() {
    std::lock_guard lock(mutex_);
    return charged_;
  }

 private:
  UnitBuffer* NextInputBuffer() override;
  UnitBuffer* TakeEmptyBuffer(uint32_t size) override;

  bool ParseHeader(const uint8_t* bytes, uint32_t available);
  // For a stored block longer than the first read: reads the trailer alone and keeps the first
  // read as the payload's head; false when the trailer is not there (the block is cut short).
  bool KeepStoredHead(std::unique_ptr<UnitBuffer>& first, uint32_t first_bytes);
  void ReadRest(std::unique_ptr<UnitBuffer> first, uint32_t first_bytes);
  // A stored payload is its own content: the raw pieces become the portions, uncopied.
  void TakeStoredPayload();
  // Content bytes [begin, end), counted with the size word, all produced already.
  void CopyProduced(uint64_t begin, uint64_t end, uint8_t* to);
  void CopyFromPortions(uint64_t begin, uint64_t end, uint8_t* to) const;
  // Payload bytes beyond the head of a stored unit kept in the file.
  void CopyFromFile(uint64_t begin, uint64_t end, uint8_t* to);
  const UnitBuffer& StoredPiece(size_t index);
  // The trailer promised these bytes: a short read means the file changed under the reader.
  void ReadPayload(uint64_t begin, uint8_t* to, uint32_t count);
  // Unpacks until `end` bytes (counted with the size word) exist or the content ends.
  void ProduceUpTo(uint64_t end);
  bool TrailerMatches() const;
  bool StoredMetadataWithoutCheck() const {
    return nibble() == kStoredNibble && IsMetadataType(type()) && !has_check_header();
  }

  InputStreamManager& manager_;
  uint64_t offset_;
  uint32_t word_ = kUnknownWord;
  uint32_t check_extra_ = 0;
  uint32_t header_bytes_ = kUnitBlockHeaderBytes;
  uint32_t unpacked_size_ = kUnknownSize;
  std::optional<uint32_t> trailer_;
  std::deque<std::unique_ptr<UnitBuffer>> raw_;
  size_t next_raw_ = 0;
  struct Portion {
    uint64_t offset;  // of its first byte, counted with the size word
    std::unique_ptr<UnitBuffer> buffer;
  };
  std::vector<Portion> portions_;
  // The stored payload past the first read is read from the file on demand; the head is the only
  // portion then.
  bool payload_in_file_ = false;
  std::unique_ptr<UnitBuffer> stored_piece_;
  size_t stored_piece_index_ = 0;  // payload offset / piece bytes; valid with a used piece
  uint64_t produced_ = 0;
  uint32_t last_room_ = 0;
  uint64_t charged_ = 0;
  std::optional<uint64_t> reported_charge_;  // what the last copy told the cache
  std::unique_ptr<CompressorDataProcess> process_;
  std::mutex mutex_;
};

bool InputCompressionUnit::Open(uint32_t known_word) {
  // A stored unit is not read whole up front, so it starts as an unknown one does.
  const uint32_t first_bytes =
      known_word != kUnknownWord && known_word != 0 &&
              GetBlockCompression(known_word) != kStoredNibble
          ? std::min(GetBlockPackedSize(known_word) + kTrailerBytes, kInputChunkBytes)
          : kFirstReadBytes;
  auto first = std::make_unique<UnitBuffer>(std::max(first_bytes, kCheckHeaderBytes), 0);
  const uint32_t got = manager_.PreadSome(offset_, first->data.get(), first_bytes);
  try {
    if (!ParseHeader(first->data.get(), got)) return false;
    if (!KeepStoredHead(first, got)) {
      ReadRest(std::move(first), got);
      if (nibble() == kStoredNibble) {
        TakeStoredPayload();
      } else {
        process_ = std::make_unique<CompressorDataProcess>(
            static_cast<InputBufferProducer*>(this), static_cast<OutputBufferRecipient*>(this),
            CreateArchiveDecompressor(nibble()), offset_, word_);
      }
    }
    ProduceUpTo(kContentWordBytes);
    if (produced_ < kContentWordBytes) {
      throw MakeSizeLessThanExpectedError(TARVO_ERROR_SITE_AT(kSiteConstant, "Open", 1));
    }
    // The word may straddle two portions, or lie past a stored head.
    uint8_t word[kContentWordBytes];
    CopyProduced(0, kContentWordBytes, word);
    unpacked_size_ = GetLittleEndian<uint32_t>(word);
    // No writer puts more than a block's worth into a unit; a larger word is damage, and
    // unpacking it could take memory without end.
    if (unpacked_size_ > kMaxPackedSize) {
      throw MakeDataCorruptedError(TARVO_ERROR_SITE_AT(kSiteConstant, "Open", 2));
    }
  } catch (const Common::Error& error) {
    if (!IsEngineError(error) || error.GetCode() == kPassedOnOpenError) throw;
    process_.reset();
    raw_.clear();
    portions_.clear();
    stored_piece_.reset();
    return false;
  }
  return true;
}

bool InputCompressionUnit::ParseHeader(const uint8_t* bytes, uint32_t available) {
  if (available < kUnitBlockHeaderBytes) {
    word_ = 0;
    return false;
  }
  uint32_t word = static_cast<uint32_t>(GetLittleEndian(bytes, 4));
  uint32_t header_bytes = kUnitBlockHeaderBytes;
  if ((word & 0xFF) == (kCheckHeaderWord & 0xFF)) {
    const uint32_t size = GetBlockPackedSize(word);
    // The CRC field and the inner word must both fit, apart, inside what was read.
    if (size < 12 || size >= available) return false;
    std::vector<uint8_t> header(bytes, bytes + size);
    const uint32_t stored = static_cast<uint32_t>(GetLittleEndian(header.data() + 4, 4));
    std::memset(header.data() + 4, 0, 4);
    if (crc32(0, header.data(), size) != stored) return false;
    const uint32_t inner = static_cast<uint32_t>(GetLittleEndian(bytes + size - 4, 4));
    const uint64_t raised = uint64_t{GetBlockPackedSize(inner)} + (size - 4);
    if (raised > kMaxPackedSize) return false;
    check_extra_ = size - 4;
    word = static_cast<uint32_t>(raised << 8) | (inner & 0xFF);
    header_bytes = size;
  }
  word_ = word;
  if (!BelongsToStream(type(), manager_.IsMetadata())) return false;
  if (nibble() != kStoredNibble && nibble() != kZlibNibble) return false;
  // The block must hold its header and trailer.
  if (BlockBytes() < header_bytes + kTrailerBytes) return false;
  header_bytes_ = header_bytes;
  return true;
}

bool InputCompressionUnit::KeepStoredHead(std::unique_ptr<UnitBuffer>& first,
                                          uint32_t first_bytes) {
  const uint32_t block = BlockBytes();
  if (nibble() != kStoredNibble || first_bytes > block - kTrailerBytes) return false;
  uint8_t trailer[kTrailerBytes];
  if (manager_.PreadSome(offset_ + block - kTrailerBytes, trailer, kTrailerBytes) !=
      kTrailerBytes) {
    return false;
  }
  trailer_ = GetLittleEndian<uint32_t>(trailer);
  first->utilized = first_bytes;
  first->position = first->invalidated = header_bytes_;
  charged_ += first->total;
  portions_.push_back({0, std::move(first)});
  payload_in_file_ = true;
  produced_ = block - header_bytes_ - kTrailerBytes;
  return true;
}

void InputCompressionUnit::ReadRest(std::unique_ptr<UnitBuffer> first, uint32_t first_bytes) {
  const uint32_t block = BlockBytes();
  uint64_t have = std::min(first_bytes, block);
  first->utilized = static_cast<uint32_t>(have);
  first->position = header_bytes_;
  raw_.push_back(std::move(first));
  while (have < block) {
    const uint32_t piece =
        static_cast<uint32_t>(std::min<uint64_t>(block - have, kInputChunkBytes));
    std::unique_ptr<UnitBuffer> buffer = MakeBuffer(piece);
    const uint32_t got = manager_.PreadSome(offset_ + have, buffer->data.get(), piece);
    buffer->utilized = got;
    have += got;
    raw_.push_back(std::move(buffer));
    if (got < piece) break;
  }
  if (have < block) return;  // cut short: no trailer, the payload ends where the file does
  // The trailer is the block's last four bytes, maybe across two pieces.
  uint8_t trailer[kTrailerBytes];
  uint32_t missing = kTrailerBytes;
  for (auto it = raw_.rbegin(); it != raw_.rend() && missing > 0; ++it) {
    UnitBuffer& buffer = **it;
    const uint32_t take = std::min(missing, buffer.utilized - buffer.position);
    missing -= take;
    std::memcpy(trailer + missing, buffer.data.get() + buffer.utilized - take, take);
    buffer.utilized -= take;
  }
  if (missing == 0) trailer_ = static_cast<uint32_t>(GetLittleEndian(trailer, 4));
}

void InputCompressionUnit::TakeStoredPayload() {
  for (std::unique_ptr<UnitBuffer>& piece : raw_) {
    piece->invalidated = piece->position;
    const uint32_t size = piece->UsedSize();
    charged_ += piece->total;
    portions_.push_back({produced_, std::move(piece)});
    produced_ += size;
  }
  raw_.clear();
}

UnitBuffer* InputCompressionUnit::NextInputBuffer() {
  return next_raw_ < raw_.size() ? raw_[next_raw_++].get() : nullptr;
}

UnitBuffer* InputCompressionUnit::TakeEmptyBuffer(uint32_t size) {
  // Finished portions are sealed at the bytes they got.
  if (!portions_.empty()) produced_ = portions_.back().offset + portions_.back().buffer->UsedSize();
  // Once the content word is read, the rest comes in one portion: the decompressor's guess (its
  // input left and a third) is far short of well-packed metadata, whose many portions each took a
  // block. The portion has room past the content, so that the decompressor goes on to the end of
  // its stream and checks it in the same call. One that goes on past the stated size falls back to
  // its guess or to doubling portions.
  const uint64_t content_end = uint64_t{unpacked_size_} + kContentWordBytes;
  uint32_t room = std::min(size, kInputChunkBytes);
  if (unpacked_size_ != kUnknownSize && produced_ < content_end) {
    room = static_cast<uint32_t>(
        std::min<uint64_t>(content_end - produced_ + kStreamEndRoomBytes, kInputChunkBytes));
  } else if (size == 0xFFFFFFFF) {
    room = last_room_ == 0 ? kFirstReadBytes : std::min(last_room_ * 2, kInputChunkBytes);
  }
  room = std::max<uint32_t>(room, 1);
  last_room_ = room;
  portions_.push_back({produced_, MakeBuffer(room)});
  charged_ += portions_.back().buffer->total;
  return portions_.back().buffer.get();
}

void InputCompressionUnit::ProduceUpTo(uint64_t end) {
  while (process_ && produced_ < end) {
    const uint64_t before = produced_;
    process_->Process(static_cast<uint32_t>(std::min<uint64_t>(end - produced_, kInputChunkBytes)));
    if (!portions_.empty())
      produced_ = portions_.back().offset + portions_.back().buffer->UsedSize();
    if (!process_->IsActive()) {
      process_.reset();
      raw_.clear();  // every packed byte is consumed
    } else if (produced_ == before) {
      break;
    }
  }
}

uint32_t InputCompressionUnit::Copy(uint32_t position, void* destination, uint32_t count,
                                    std::optional<uint64_t>* charged) {
  std::lock_guard lock(mutex_);
  if (position > unpacked_size_) {
    throw MakeStreamCorruptedError(TARVO_ERROR_SITE_AT(kSiteConstant, "PositionToBufferIter", 1));
  }
  const uint64_t begin = uint64_t{position} + kContentWordBytes;
  const uint64_t wanted = std::min<uint64_t>(count, unpacked_size_ - position);
  ProduceUpTo(begin + wanted);
  const uint64_t end = std::min(begin + wanted, produced_);
  if (end > begin) CopyProduced(begin, end, static_cast<uint8_t*>(destination));
  // Taken after the copy, which may have kept a piece of a stored payload.
  if (reported_charge_ != charged_) *charged = reported_charge_ = charged_;
  return end > begin ? static_cast<uint32_t>(end - begin) : 0;
}

void InputCompressionUnit::CopyProduced(uint64_t begin, uint64_t end, uint8_t* to) {
  if (!payload_in_file_) return CopyFromPortions(begin, end, to);
  const uint64_t head_end = std::min<uint64_t>(end, portions_.front().buffer->UsedSize());
  if (begin < head_end) {
    CopyFromPortions(begin, head_end, to);
    to += head_end - begin;
    begin = head_end;
  }
  if (begin < end) CopyFromFile(begin, end, to);
}

void InputCompressionUnit::CopyFromFile(uint64_t begin, uint64_t end, uint8_t* to) {
  if (end - begin >= kDirectReadBytes) {
    return ReadPayload(begin, to, static_cast<uint32_t>(end - begin));
  }
  while (begin < end) {
    const size_t index = begin / kStoredPieceBytes;
    const UnitBuffer& piece = StoredPiece(index);
    const uint64_t inside = begin - uint64_t{index} * kStoredPieceBytes;
    const uint64_t take = std::min<uint64_t>(end - begin, piece.UsedSize() - inside);
    std::memcpy(to, piece.Begin() + inside, take);
    to += take;
    begin += take;
  }
}

const UnitBuffer& InputCompressionUnit::StoredPiece(size_t index) {
  if (stored_piece_ && stored_piece_->UsedSize() > 0 && stored_piece_index_ == index) {
    return *stored_piece_;
  }
  if (!stored_piece_) {
    stored_piece_ = manager_.TakeStoredPiece();
    charged_ += stored_piece_->total;
  }
  const uint64_t begin = uint64_t{index} * kStoredPieceBytes;
  const uint32_t size =
      static_cast<uint32_t>(std::min<uint64_t>(kStoredPieceBytes, produced_ - begin));
  // A failed read leaves no piece behind.
  stored_piece_->SetUsedSize(0);
  ReadPayload(begin, stored_piece_->data.get(), size);
  stored_piece_->SetUsedSize(size);
  stored_piece_index_ = index;
  return *stored_piece_;
}

void InputCompressionUnit::ReadPayload(uint64_t begin, uint8_t* to, uint32_t count) {
  const uint64_t at = offset_ + header_bytes_ + begin;
  uint32_t done = 0;
  while (done < count) {
    const uint32_t got = manager_.PreadSome(at + done, to + done, count - done);
    if (got == 0) {
      throw MakeStreamCorruptedError(TARVO_ERROR_SITE_AT(kSiteConstant, "ReadPayload", 1));
    }
    done += got;
  }
}

void InputCompressionUnit::CopyFromPortions(uint64_t begin, uint64_t end, uint8_t* to) const {
  // The last portion whose first byte is at or before `begin`.
  auto it = std::upper_bound(portions_.begin(), portions_.end(), begin,
                             [](uint64_t at, const Portion& p) { return at < p.offset; });
  if (it == portions_.begin()) {
    throw MakeStreamCorruptedError(TARVO_ERROR_SITE_AT(kSiteConstant, "PositionToBufferIter", 2));
  }
  --it;
  uint64_t at = begin;
  for (; at < end && it != portions_.end(); ++it) {
    const UnitBuffer& buffer = *it->buffer;
    const uint64_t inside = at - it->offset;
    const uint64_t take = std::min<uint64_t>(end - at, buffer.UsedSize() - inside);
    std::memcpy(to, buffer.Begin() + inside, take);
    to += take;
    at += take;
  }
  if (at != end) {
    throw MakeStreamCorruptedError(TARVO_ERROR_SITE_AT(kSiteConstant, "ReadFrom", 1));
  }
}

bool InputCompressionUnit::TrailerMatches() const {
  return trailer_ && GetBlockType(*trailer_) == kTrailerType &&
         GetBlockCompression(*trailer_) == nibble() &&
         GetBlockPackedSize(*trailer_) == GetBlockPackedSize(word_) - check_extra_;
}

bool InputCompressionUnit::Check(UnitCheck check) {
  std::lock_guard lock(mutex_);
  try {
    switch (check) {
      case UnitCheck::kQuick:
        if (StoredMetadataWithoutCheck()) return false;
        ProduceUpTo(kContentWordBytes + kQuickCheckBytes);
        return true;
      case UnitCheck::kTrailer:
        return TrailerMatches();
      case UnitCheck::kFull:
        if (!TrailerMatches() || StoredMetadataWithoutCheck()) return false;
        ProduceUpTo(uint64_t{unpacked_size_} + kContentWordBytes);
        return produced_ >= uint64_t{unpacked_size_} + kContentWordBytes;
    }
  } catch (const Common::Error&) {
    return false;
  }
  return false;
}

const std::vector<CommonUnitInfo>& UnitInfoRange::Entries() {
  if (read_) return entries_;
  read_ = true;
  uint8_t entry[16];
  while (stream_ && stream_->Read(entry, sizeof entry) == sizeof entry) {
    entries_.push_back({GetLittleEndian(entry, 8),
                        static_cast<uint32_t>(GetLittleEndian(entry + 8, 4)),
                        static_cast<uint32_t>(GetLittleEndian(entry + 12, 4))});
  }
  stream_.reset();
  return entries_;
}

void AddUnitInfoRange(UnitInfoMap& map, uint64_t first_offset, uint64_t last_offset,
                      std::unique_ptr<SimpleInputStream> entries) {
  map[first_offset] = std::make_shared<UnitInfoRange>(last_offset, std::move(entries));
}

void CopyUnitInfoMap(const UnitInfoMap& from, UnitInfoMap& to) {
  for (const auto& [first, range] : from) to[first] = range;
}

RawUnitInfoIterator::RawUnitInfoIterator(std::vector<std::shared_ptr<UnitInfoRange>> ranges)
    : ranges_(std::move(ranges)) {
  Settle();
}

void RawUnitInfoIterator::Next() {
  ++entry_;
  Settle();
}

void RawUnitInfoIterator::Settle() {
  while (range_ < ranges_.size() && entry_ >= ranges_[range_]->Entries().size()) {
    ++range_;
    entry_ = 0;
  }
}

InputStreamManager::InputStreamManager(ri_file& file, bool metadata, uint64_t cache_limit,
                                       std::recursive_mutex* shared_mutex)
    : file_(file), metadata_(metadata), shared_mutex_(shared_mutex), cache_limit_(cache_limit) {
  const uint64_t size = file_.GetSize();
  if (const Common::Error error = TakeFileObjectError(file_); error.HasError()) throw error;
  PaddingUnitRequest request;
  file_.IOCTL(&request);
  const Common::Error error = TakeFileObjectError(file_);
  if (error.HasError() && !ErrorChainHasCode(error, kFileNotSupported)) throw error;
  padding_size_ = !error.HasError() && request.padding_unit != 0
                      ? request.padding_unit
                      : (metadata_ ? kMetadataDefaultPaddingUnit : 0);
  data_end_ =
      padding_size_ == 0 ? size : (size + padding_size_ - 1) / padding_size_ * padding_size_;
  if (!metadata_) {
    PreadRequest pread;
    file_.IOCTL(&pread);
    const Common::Error pread_error = TakeFileObjectError(file_);
    if (pread_error.HasError() && !ErrorChainHasCode(pread_error, kFileNotSupported)) {
      throw pread_error;
    }
    // A local file reads at offsets itself, without the seek of the emulation.
    pread_ = pread_error.HasError() ? LocalPositionalReader(file_) : pread.reader;
  }
  if (pread_ == nullptr) {
    owned_pread_ = std::make_unique<PreadEmulation>(file_);
    pread_ = owned_pread_.get();
  }
}

InputStreamManager::~InputStreamManager() {
  std::lock_guard lock(cache_mutex_);
  lru_.clear();
  handles_.clear();
}

void InputStreamManager::UpdateFormatVersion(uint16_t format_number) {
  format_number_ = std::max(format_number_, format_number);
}

uint64_t InputStreamManager::GetDataStartPosition() {
  DataStartRequest request;
  file_.IOCTL(&request);
  const Common::Error error = TakeFileObjectError(file_);
  if (!error.HasError()) return request.position;
  if (ErrorChainHasCode(error, kFileNotSupported)) return 0;
  throw error;
}

std::unique_ptr<UnitBuffer> InputStreamManager::TakeStoredPiece() {
  std::unique_ptr<UnitBuffer> piece;
  {
    std::lock_guard lock(piece_mutex_);
    piece = std::move(spare_piece_);
  }
  return piece ? std::move(piece) : std::make_unique<UnitBuffer>(kStoredPieceBytes, 0);
}

void InputStreamManager::KeepStoredPiece(std::unique_ptr<UnitBuffer> piece) {
  if (!piece) return;
  std::lock_guard lock(piece_mutex_);
  spare_piece_ = std::move(piece);
}

uint32_t InputStreamManager::PreadSome(uint64_t offset, void* buffer, uint32_t size) {
  uint32_t done = 0;
  const Common::Error error = pread_->Pread(buffer, offset, size, &done);
  if (error.HasError()) throw error;
  return std::min(done, size);
}

UnitHandle& InputStreamManager::FindHandle(uint64_t offset) {
  auto found = handles_.find(offset);
  if (found != handles_.end()) {
    UnitHandle& handle = *found->second;
    if (handle.loaded) lru_.splice(lru_.begin(), lru_, handle.lru_position);
    return handle;
  }
  auto handle = std::make_unique<UnitHandle>();
  handle->offset = offset;
  auto range = unit_info_.upper_bound(offset);
  if (range != unit_info_.begin() && offset <= std::prev(range)->second->last_offset()) {
    for (const CommonUnitInfo& info : std::prev(range)->second->Entries()) {
      known_units_.emplace(info.unit_offset, info);
    }
  }
  if (auto known = known_units_.find(offset); known != known_units_.end()) {
    handle->word = known->second.header_word;
    handle->unpacked_size = known->second.unpacked_size;
    handle->state = UnitState::kDescribed;
  }
  return *handles_.emplace(offset, std::move(handle)).first->second;
}

std::shared_ptr<InputCompressionUnit> InputStreamManager::LoadUnit(uint64_t offset, bool cache) {
  uint32_t known_word;
  std::optional<uint32_t> described_size;
  {
    std::lock_guard lock(cache_mutex_);
    UnitHandle& handle = FindHandle(offset);
    if (handle.loaded) return handle.loaded;
    if (handle.word == 0) return nullptr;
    known_word = handle.word;
    if (handle.state == UnitState::kDescribed) described_size = handle.unpacked_size;
  }
  auto unit = std::make_shared<InputCompressionUnit>(*this, offset);
  bool opened = unit->Open(known_word);
  // The metadata's unit information names the unit at this offset: another one (moved, swapped
  // or reframed) is not it.
  if (opened && described_size &&
      (unit->word() != known_word || unit->unpacked_size() != *described_size)) {
    opened = false;
  }
  std::lock_guard lock(cache_mutex_);
  UnitHandle& handle = FindHandle(offset);
  if (!opened) {
    if (!handle.loaded) handles_.erase(offset);
    return nullptr;
  }
  if (handle.loaded) return handle.loaded;  // another reader won the race
  handle.word = unit->word();
  handle.unpacked_size = unit->unpacked_size();
  if (cache) InsertIntoCache(handle, unit);
  return unit;
}

void InputStreamManager::InsertIntoCache(UnitHandle& handle,
                                         std::shared_ptr<InputCompressionUnit> unit) {
  const uint64_t charged = unit->Charged();
  EvictToFit(charged);
  lru_.push_front(handle.offset);
  handle.lru_position = lru_.begin();
  handle.loaded = std::move(unit);
  handle.charged = charged;
  cache_size_ += charged;
}

void InputStreamManager::EvictToFit(uint64_t incoming) {
  while (!lru_.empty() && cache_size_ + incoming > cache_limit_) {
    Evict(*handles_.at(lru_.back()));
  }
}

void InputStreamManager::Evict(UnitHandle& handle) {
  lru_.erase(handle.lru_position);
  cache_size_ -= handle.charged;
  handle.charged = 0;
  handle.loaded.reset();
}

void InputStreamManager::Recharge(const InputCompressionUnit& unit, uint64_t offset,
                                  uint64_t charged) {
  std::lock_guard lock(cache_mutex_);
  auto found = handles_.find(offset);
  if (found == handles_.end() || found->second->loaded.get() != &unit) return;
  UnitHandle& handle = *found->second;
  cache_size_ += charged - handle.charged;
  handle.charged = charged;
  // The unit just read stays; older ones make room.
  while (cache_size_ > cache_limit_ && lru_.size() > 1 && lru_.back() != offset) {
    Evict(*handles_.at(lru_.back()));
  }
}

UnitState InputStreamManager::JudgeUnit(uint64_t offset, InputCompressionUnit& unit,
                                        UnitCheck check) {
  const uint64_t end = offset + unit.BlockBytes();
  if (!unit.has_check_header()) {
    if (IsMetadataType(unit.type()) && format_number_ >= kFirstFormatRequiringCheckHeader) {
      return UnitState::kAbsent;
    }
    if (!unit.Check(UnitCheck::kQuick)) return UnitState::kAbsent;
    if (end > data_end_) return UnitState::kBeyondEnd;
    if (format_number_ <= kLastFormatWithoutCheckHeader) return UnitState::kValid;
  } else if (end > data_end_) {
    return UnitState::kBeyondEnd;
  }
  return unit.Check(check) ? UnitState::kValid : UnitState::kDamaged;
}

UnitState InputStreamManager::ProbeUnit(uint64_t offset, UnitCheck check, uint32_t* packed_size) {
  if (packed_size != nullptr) *packed_size = kUnknownWord;
  if (offset >= data_end_) return UnitState::kBeyondEnd;
  {
    std::lock_guard lock(cache_mutex_);
    const UnitHandle& handle = FindHandle(offset);
    if (packed_size != nullptr) *packed_size = handle.word;
    if (handle.state == UnitState::kValid ||
        (handle.state != UnitState::kAbsent && check != UnitCheck::kFull)) {
      return handle.state;
    }
  }
  std::shared_ptr<InputCompressionUnit> unit = LoadUnit(offset, false);
  if (!unit) return UnitState::kAbsent;
  if (packed_size != nullptr) *packed_size = unit->word();
  const UnitState state = JudgeUnit(offset, *unit, check);
  std::lock_guard lock(cache_mutex_);
  UnitHandle& handle = FindHandle(offset);
  handle.state = state;
  if (state == UnitState::kValid && !handle.loaded) InsertIntoCache(handle, std::move(unit));
  return state;
}

bool InputStreamManager::CheckUnit(uint64_t offset, UnitCheck check) {
  std::shared_ptr<InputCompressionUnit> unit = LoadUnit(offset, true);
  return unit && unit->Check(check);
}

std::optional<uint32_t> InputStreamManager::ReadRawWord(uint64_t offset) {
  uint8_t bytes[4];
  if (PreadSome(offset, bytes, sizeof bytes) != sizeof bytes) return std::nullopt;
  return GetLittleEndian<uint32_t>(bytes);
}

std::optional<uint64_t> InputStreamManager::FindPaddingBlockEnd(uint64_t offset) {
  const std::optional<uint32_t> header = ReadRawWord(offset);
  if (!header) return std::nullopt;
  const uint32_t word = *header;
  if (GetBlockType(word) != kPaddingBlockType || GetBlockCompression(word) != kZlibNibble ||
      GetBlockPackedSize(word) < kPaddingBlockBaseBytes - kTrailerBytes) {
    return std::nullopt;
  }
  const uint64_t trailer_at = offset + GetBlockPackedSize(word);
  const std::optional<uint32_t> trailer = ReadRawWord(trailer_at);
  if (!trailer || GetBlockType(*trailer) != kTrailerType ||
      GetBlockPackedSize(*trailer) != GetBlockPackedSize(word)) {
    return std::nullopt;
  }
  return trailer_at + kTrailerBytes;
}

uint32_t InputStreamManager::KnownWord(uint64_t offset) {
  {
    std::lock_guard lock(cache_mutex_);
    const UnitHandle& handle = FindHandle(offset);
    if (handle.word != kUnknownWord) return handle.word;
  }
  std::shared_ptr<InputCompressionUnit> unit = LoadUnit(offset, true);
  return unit ? unit->word() : 0;
}

bool InputStreamManager::GetUnitExtent(uint64_t offset, uint64_t* position, uint32_t* total_size) {
  const uint32_t word = KnownWord(offset);
  if (word == 0) return false;
  *position = offset;
  *total_size = GetBlockPackedSize(word) + kTrailerBytes;
  return true;
}

uint8_t InputStreamManager::GetUnitBlockType(uint64_t offset) {
  return GetBlockType(KnownWord(offset));
}

uint32_t InputStreamManager::GetUnpackedSize(uint64_t offset) {
  {
    std::lock_guard lock(cache_mutex_);
    const UnitHandle& handle = FindHandle(offset);
    if (handle.word == 0) return 0;
    if (handle.unpacked_size != kUnknownSize) return handle.unpacked_size;
  }
  std::shared_ptr<InputCompressionUnit> unit = LoadUnit(offset, true);
  return unit ? unit->unpacked_size() : 0;
}

uint32_t InputStreamManager::ReadAt(uint64_t unit_offset, uint32_t position, void* destination,
                                    uint32_t count) {
  HeldUnit held;
  return ReadAt(held, unit_offset, position, destination, count);
}

uint32_t InputStreamManager::ReadAt(HeldUnit& held, uint64_t unit_offset, uint32_t position,
                                    void* destination, uint32_t count) {
  if (!held.unit || held.offset != unit_offset) {
    // The archive's lock serialises finding and loading units; copying from a unit the reader
    // holds takes only the unit's own lock, so small reads in a row take one lock each.
    std::unique_lock<std::recursive_mutex> shared;
    if (shared_mutex_ != nullptr) shared = std::unique_lock(*shared_mutex_);
    // Let go first: an evicted unit's piece memory then goes to the next one.
    held.unit.reset();
    held.unit = LoadUnit(unit_offset, true);
    held.offset = unit_offset;
    if (!held.unit) return 0;
  }
  // Small reads in a row mostly leave the charge as it was: the cache is not asked then.
  std::optional<uint64_t> charged;
  const uint32_t copied = held.unit->Copy(position, destination, count, &charged);
  if (charged) Recharge(*held.unit, unit_offset, *charged);
  return copied;
}

void InputStreamManager::AddUnitInfo(const UnitInfoMap& map) {
  std::lock_guard lock(cache_mutex_);
  CopyUnitInfoMap(map, unit_info_);
}

std::unique_ptr<RawUnitInfoIterator> InputStreamManager::CreateRawUnitInfoIterator() {
  std::lock_guard lock(cache_mutex_);
  std::vector<std::shared_ptr<UnitInfoRange>> ranges;
  for (const auto& [first, range] : unit_info_) ranges.push_back(range);
  return std::make_unique<RawUnitInfoIterator>(std::move(ranges));
}

uint64_t InputStreamManager::GetCacheSize() {
  std::lock_guard lock(cache_mutex_);
  return cache_size_;
}

size_t InputStreamManager::GetLoadedUnitCount() {
  std::lock_guard lock(cache_mutex_);
  return lru_.size();
}

}  // namespace ArchiveApi
