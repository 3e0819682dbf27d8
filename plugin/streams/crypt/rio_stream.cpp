/*
 * Presents a container holding a row of encrypted blocks as one plain byte stream. Seek just notes
 * a position; the next Read finds the block behind it, opens that block's decryptor and goes on
 * from block to block. Write ignores the read position and appends through a writer, whose block
 * joins the table and becomes readable at Flush. Readers and the writer share the container's
 * position, so seek_pending_ and append_positioned_ record which side must position it again. The
 * first failure lands in error_, and later reads, writes and seeks then do nothing.
 */
#include "plugin/streams/crypt/rio_stream.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "plugin/file/model/file_errors.h"
#include "plugin/file/model/file_requests.h"
#include "plugin/foundation/errors/error_site.h"
#include "plugin/streams/crypt/decrypted_stream.h"
#include "plugin/streams/crypt/stream_wrapping.h"
#include "plugin/streams/stream_errors.h"

namespace Backup::Streams::Crypto {

namespace {

constexpr uint64_t kStreamSite = 0x6F1B3D82C94E07A5;

constexpr uint32_t kPartitionRequest = MakeRequestCode("PTNF");
constexpr uint32_t kTagRequest = MakeRequestCode("HDCH");
constexpr uint32_t kFillLengthRequest = MakeRequestCode("FLEN");
constexpr uint32_t kSplitRequest = MakeRequestCode("SPLT");
constexpr uint32_t kPadRequest = MakeRequestCode("WPAD");

// These requests reach the writer even when the stream already has blocks. kPadRequest is left out
// because IOCTL refuses it before asking here.
bool IsWriterRequest(uint32_t code) {
  return code == kPartitionRequest || code == kTagRequest || code == kFillLengthRequest ||
         code == kSplitRequest;
}

}  // namespace

// This mode has no readable container, so the block table stays empty and Flush carries the plain
// length forward in unindexed_length_ instead.
RIOStream::RIOStream(WritingMode, std::shared_ptr<o_file> target, std::u16string password,
                     int32_t algorithm, uint64_t container_end)
    : container_o_file_(std::move(target)),
      read_only_(false),
      password_(std::move(password)),
      algorithm_(algorithm),
      container_end_(container_end) {}

// The three pointers share one container. Members are initialised in the order of their
// declaration, not of this list, so container_rio_file_ must be declared after the other two: it
// moves from the parameter they copy.
RIOStream::RIOStream(ReadWriteMode, std::shared_ptr<rio_file> container, std::u16string password,
                     int32_t algorithm, uint64_t container_end)
    : container_o_file_(container),
      container_ri_file_(container),
      container_rio_file_(std::move(container)),
      read_only_(false),
      password_(std::move(password)),
      algorithm_(algorithm),
      container_end_(container_end) {
  InitIndex(static_cast<int64_t>(container_end), false);
}

RIOStream::RIOStream(ReadOnlyMode, std::shared_ptr<ri_file> container, std::u16string password,
                     std::vector<uint8_t> information, uint64_t container_end)
    : container_ri_file_(std::move(container)),
      read_only_(true),
      information_(std::move(information)),
      password_(std::move(password)),
      algorithm_(0),
      container_end_(container_end) {
  // Asks the member, not the parameter, which has been moved from by now. Non-empty information
  // means the key data is held outside the blocks.
  InitIndex(static_cast<int64_t>(container_end), !information_.empty());
}

// A plain clear of memory about to be freed may be optimised away; OPENSSL_cleanse is not. The key
// is empty if no block needed it.
RIOStream::~RIOStream() { OPENSSL_cleanse(shared_key_.data(), shared_key_.size()); }

// The last block gives the stream's size, so the table must be in plain-data order: blocks of 100
// and 50 bytes end with offset 100 plus length 50, which makes 150.
void RIOStream::InitIndex(int64_t end, bool key_info_outside) {
  blocks_ = InitDecryptionBlocks(container_ri_file_, end, key_info_outside);
  if (blocks_.empty()) return;
  stream_size_ = blocks_.back().data.data_offset + blocks_.back().data.data_length;
  // The first entry may stand for missing volumes: the first read finds its block like any other.
  seek_pending_ = true;
}

// The first block at hand speaks for the whole stream, since an absent one has no trailer to go
// by. With none present the answer is 1, the version RecordFlushedBlock also gives to new blocks.
uint32_t RIOStream::GetStreamVersion() const {
  for (const DecryptionBlock& block : blocks_) {
    if (block.present) return static_cast<uint32_t>(block.data.trailer_version);
  }
  return 1;
}

// Makes a failure of a reader, writer or container the stream's own. True means there was one and
// the caller must stop.
bool RIOStream::Adopt(file_object& file) {
  if (!file.HasError()) return false;
  error_ = TakeFileObjectError(file);
  return true;
}

// Positioning.

uint64_t RIOStream::Seek(uint64_t target) {
  if (HasError() || target == position_) return position_;
  // Offsets are unsigned, so a step before the start shows up as a set top bit: SeekRel(-10) at
  // position 4 wraps to a value that reads as -6 and is refused. A target past the end passes here
  // and is left to the block lookup.
  if (static_cast<int64_t>(target) < 0) {
    error_ = MakeStreamError(TARVO_ERROR_SITE_AT(kStreamSite, "Seek", 436), kStreamSeekError);
    return position_;
  }
  position_ = target;
  seek_pending_ = true;
  return position_;
}

// Unsigned wrap-around makes negative distances work: 100 plus the cast of -30 is 70.
uint64_t RIOStream::SeekRel(int64_t distance) {
  if (HasError()) return position_;
  return Seek(position_ + static_cast<uint64_t>(distance));
}

// The distance is added to the size, so -10 in a stream of 150 bytes goes to 140. Data still in an
// unflushed writer is not counted.
uint64_t RIOStream::SeekEnd(int64_t distance) {
  if (HasError()) return position_;
  return Seek(stream_size_ + static_cast<uint64_t>(distance));
}

void RIOStream::Rewind() { Seek(0); }

// Does the work that Seek put off: finds the block, opens its decryptor and moves it. Callers must
// check HasError afterwards, as current_block_ and block_position_ are usable only if it
// succeeded.
void RIOStream::ResolvePendingSeek() {
  if (!seek_pending_ || HasError()) return;
  Common::Error lookup;
  const size_t found = FindBlockByDataOffset(blocks_, stream_size_, position_, true, lookup);
  if (found == NoBlock()) {
    error_ = MakeStreamError(TARVO_ERROR_SITE_AT(kStreamSite, "ResolvePendingSeek", 410),
                             kStreamSeekError, lookup);
    return;
  }
  current_block_ = found;
  // The block readers move the container: the next append must move it to the end again.
  append_positioned_ = false;
  DecryptionBlock& block = blocks_[found];
  // Position 120 in a block whose data starts at 100 is byte 20 of that block.
  const uint64_t in_block = position_ - block.data.data_offset;
  if (Common::Error failure; !OpenBlockDecryptor(block, failure)) {
    error_ = MakeStreamError(TARVO_ERROR_SITE_AT(kStreamSite, "ResolvePendingSeek", 419),
                             kStreamKeyFileError, failure);
    return;
  }
  // The decryptor may stop elsewhere than asked, and position_ follows it: if it reaches 15
  // instead of 20, position 120 becomes 115. Without this the two positions would drift apart.
  const uint64_t reached = block.decryptor->Seek(in_block);
  block_position_ = reached;
  position_ = position_ + reached - in_block;
  Adopt(*block.decryptor);
  seek_pending_ = false;
}

// Opens a block's decryptor on first use and keeps it in the block for later calls. Exceptions
// from the key or the reader become a plain failure value, so each caller can wrap it with its own
// error site.
bool RIOStream::OpenBlockDecryptor(DecryptionBlock& block, Common::Error& failure) {
  if (block.decryptor) return true;
  if (!block.present) {
    failure = MakeFileError(TARVO_ERROR_SITE(kStreamSite), kFileNotFound);
    return false;
  }
  try {
    if (information_.empty()) {
      block.decryptor =
          std::make_shared<DecryptedStream>(block.container, password_, block.data, nullptr);
    } else {
      // With outside information one key serves all blocks, so it is recovered once, when the
      // first of them is opened. Otherwise the reader gets the password and works from the block's
      // own data.
      if (shared_key_.empty())
        shared_key_ = ::Crypto::RecoverKeyForDecrypting(password_, information_);
      block.decryptor = std::make_shared<DecryptedStream>(block.container, shared_key_, block.data);
    }
  } catch (const Common::Error& error) {
    failure = error;
    return false;
  }
  return true;
}

// Reading.

void RIOStream::Read(void* buffer, uint32_t size, uint32_t* done) {
  *done = 0;
  if (HasError()) return;
  if (blocks_.empty() && position_ == 0) return;  // an empty stream: nothing to find
  ResolvePendingSeek();
  // Being exactly at the end is no error: the caller gets 0 bytes.
  if (HasError() || position_ == stream_size_) return;
  auto* out = static_cast<uint8_t*>(buffer);
  uint32_t count = 0;
  // ReadInBlock adds to count until the request is met or the block ends, and MoveToNextBlock then
  // opens the next. With blocks of 100 and 50 bytes, reading 40 at position 80 takes 20 from each.
  // After a failure, count still tells how much arrived before it.
  while (ReadInBlock(out, size, count) && count < size && MoveToNextBlock()) {
  }
  *done = count;
}

// Here done is a running total over several blocks, not the count of this call, so it also gives
// the place in the buffer.
bool RIOStream::ReadInBlock(uint8_t* buffer, uint32_t size, uint32_t& done) {
  DecryptionBlock& block = blocks_[current_block_];
  // A reader may deliver less than asked inside the block (its container read short): ask again
  // rather than go on with the next block, which would shift everything after.
  while (done < size && block_position_ < block.data.data_length) {
    if (Common::Error failure; !OpenBlockDecryptor(block, failure)) {
      error_ = MakeStreamError(TARVO_ERROR_SITE_AT(kStreamSite, "Read", 470), kStreamKeyFileError,
                               failure);
      return false;
    }
    // The minimum is taken in 64 bits, as a block's rest may exceed 32; the result is at most size
    // - done and fits the cast.
    const auto wanted = static_cast<uint32_t>(
        std::min<uint64_t>(size - done, block.data.data_length - block_position_));
    uint32_t got = 0;
    block.decryptor->Read(buffer + done, wanted, &got);
    done += got;
    // Counted before the error check, so bytes delivered together with a failure still show in the
    // positions and in the caller's total.
    position_ += got;
    block_position_ += got;
    if (Adopt(*block.decryptor)) return false;
    // Without this stop a reader that delivers nothing and reports no error would keep the loop
    // going for ever.
    if (got == 0) {  // the block's data ends early: the container is cut or damaged
      error_ =
          MakeStreamError(TARVO_ERROR_SITE(kStreamSite), kStreamFileError, MakeShortReadError());
      return false;
    }
  }
  return true;
}

// False has two meanings: without an error the stream has ended, with one the next block is
// missing or cannot be opened. position_ needs no change, since the next block's data follows
// directly on the last one's.
bool RIOStream::MoveToNextBlock() {
  if (current_block_ + 1 >= blocks_.size()) return false;  // the stream's end
  DecryptionBlock& next = blocks_[current_block_ + 1];
  if (!next.present) {
    const auto site = TARVO_ERROR_SITE_AT(kStreamSite, "Read", 499);
    error_ = MakeStreamError(site, kStreamMissingVolumeError, MakeFileError(site, kFileNotFound));
    return false;
  }
  ++current_block_;
  if (Common::Error failure; !OpenBlockDecryptor(next, failure)) {
    error_ = MakeStreamError(TARVO_ERROR_SITE_AT(kStreamSite, "Read", 505), kStreamKeyFileError,
                             failure);
    return false;
  }
  // The decryptor may be left over from an earlier read and stand anywhere, so it is sent back to
  // its first byte.
  block_position_ = next.decryptor->Seek(0);
  return !Adopt(*next.decryptor);
}

// Writing.

void RIOStream::Write(const void* buffer, uint32_t size, uint32_t* done) {
  *done = 0;
  if (HasError()) return;
  if (read_only_) {
    error_ = MakeNotSupportedError(TARVO_ERROR_SITE_AT(kStreamSite, "Write", 304));
    return;
  }
  // Appending moves the container under the readers, so the next read must find its place again
  // even if position_ has not changed.
  seek_pending_ = true;
  if (Common::Error failure = PrepareAppend(); failure.HasError()) {
    error_ = MakeStreamError(TARVO_ERROR_SITE_AT(kStreamSite, "Write", 316), kStreamAppendError,
                             failure);
    return;
  }
  if (Common::Error failure = EnsureWriter(); failure.HasError()) {
    error_ = MakeStreamError(TARVO_ERROR_SITE_AT(kStreamSite, "Write", 328), kStreamAppendError,
                             failure);
    return;
  }
  writer_->Write(buffer, size, done);
  Adopt(*writer_);
}

// Moves a read-write container to its end once per run of writes. ResolvePendingSeek and Truncate
// clear the flag, because both leave the container elsewhere or change its end. In writing mode
// the target is used where it stands.
Common::Error RIOStream::PrepareAppend() {
  if (append_positioned_) return Common::Error();
  if (container_rio_file_) {
    container_rio_file_->SeekEnd(0);
    if (container_rio_file_->HasError()) return TakeFileObjectError(*container_rio_file_);
  }
  append_positioned_ = true;
  return Common::Error();
}

// Starts a new block if none is open; it then takes every write until Flush closes it. Its data
// offset is the plain length before it: after blocks of 100 and 50 bytes it is 150. In writing
// mode unindexed_length_ holds that sum.
Common::Error RIOStream::EnsureWriter() {
  if (writer_) return Common::Error();
  const uint64_t data_offset =
      blocks_.empty() ? unindexed_length_
                      : blocks_.back().data.data_offset + blocks_.back().data.data_length;
  try {
    if (!information_.empty()) {
      writer_ = std::make_unique<EncryptedStream>(container_o_file_, password_, information_,
                                                  container_end_, data_offset);
    } else {
      writer_ = std::make_unique<EncryptedStream>(container_o_file_, password_, algorithm_,
                                                  container_end_, data_offset);
    }
  } catch (const Common::Error& error) {
    return error;
  }
  return Common::Error();
}

// Finishes the open block. The next Write starts another one, so frequent flushes make many small
// blocks. With nothing written since the last flush there is no block to finish.
void RIOStream::Flush() {
  if (HasError()) return;
  if (read_only_) {
    error_ = MakeNotSupportedError(TARVO_ERROR_SITE_AT(kStreamSite, "Flush", 341));
    return;
  }
  if (!writer_) return;
  writer_->Flush();
  if (Adopt(*writer_)) return;
  if (container_ri_file_) {
    RecordFlushedBlock();
    return;
  }
  // Both values must be taken before the writer goes: the next block needs the end for its place
  // in the container and the length for its data offset.
  container_end_ = writer_->GetEndPosition();
  unindexed_length_ += writer_->GetDataLength();
  writer_.reset();
}

// Enters the finished block in the table, so that it can be read without scanning the container
// again.
void RIOStream::RecordFlushedBlock() {
  container_end_ = container_ri_file_->SeekEnd(0);
  if (Adopt(*container_ri_file_)) return;
  DecryptionBlock block;
  if (!writer_->GetDecryptionData(block.data)) {
    Adopt(*writer_);
    return;
  }
  // The block is read back through its trailer: the information and the padding need no entry.
  block.data.trailer_version = 1;
  block.container = container_ri_file_;
  // Taken while the writer still exists. The block's data offset was the old end of the stream, so
  // adding the length keeps stream_size_ equal to the last block's offset plus length.
  const uint64_t length = writer_->GetDataLength();
  writer_.reset();
  stream_size_ += length;
  blocks_.push_back(std::move(block));
}

// Truncation.

void RIOStream::Truncate(uint64_t size) {
  if (HasError()) return;
  if (read_only_) {
    error_ = MakeNotSupportedError(TARVO_ERROR_SITE_AT(kStreamSite, "Truncate", 533));
    return;
  }
  // An open writer's block is not in the table yet, so the cut could not take it into account;
  // Flush has to come first.
  if (writer_) {
    error_ =
        MakeStreamError(TARVO_ERROR_SITE_AT(kStreamSite, "Truncate", 542), kStreamWritingError);
    return;
  }
  if (size == stream_size_) return;
  if (!container_rio_file_) {  // the writing mode has nothing it could cut
    error_ = MakeNotSupportedError(TARVO_ERROR_SITE(kStreamSite));
    return;
  }
  if (blocks_.empty()) {
    // Nothing to keep, and a longer stream cannot be made by cutting.
    error_ = MakeStreamError(TARVO_ERROR_SITE(kStreamSite), kStreamSeekError,
                             MakeFileError(TARVO_ERROR_SITE(kStreamSite), kFileEndReached));
    return;
  }
  // Seeking to the new size finds the block that holds it. With blocks of 100 and 50 bytes, size
  // 100 is byte 0 of the second block and can be cut there. Size 120 gives block_position_ 20, so
  // the old position is restored and the container stays as it was.
  const uint64_t remembered = position_;
  Seek(size);
  ResolvePendingSeek();
  if (HasError()) return;
  // A cut inside a block, the last one included, would have to drop the block's kept part.
  if (block_position_ != 0) {
    Seek(remembered);
    return;
  }
  // The container position where the block begins, ahead of its header, so the header goes too.
  const uint64_t cut = blocks_[current_block_].data.start;
  container_rio_file_->Truncate(cut);
  if (Adopt(*container_rio_file_)) return;
  // Drops the found block and all after it, along with the table's hold on their decryptors. It
  // waits until the container has been cut, so a failed cut leaves the table as it was.
  blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(current_block_), blocks_.end());
  // The next block goes where the cut was, or its header would be aligned for the old end.
  container_end_ = cut;
  append_positioned_ = false;
  stream_size_ = position_ = size;
  // No seek is pending at this point, so the current block must be set by hand to match position_:
  // the end of the last block kept, or no block when the cut was at the first.
  if (blocks_.empty()) {
    current_block_ = NoBlock();
    block_position_ = 0;
  } else {
    current_block_ = blocks_.size() - 1;
    block_position_ = blocks_.back().data.data_length;
  }
}

// Control requests.

void RIOStream::IOCTL(void* request) {
  // The order of the tests matters. Padding is refused in every mode, and an empty table sends all
  // other requests to the writer. The later branches can therefore count on at least one block and
  // a readable container.
  if (HasError()) return;
  const uint32_t code = GetRequestCode(request);
  if (code == kPadRequest) {
    error_ = MakeNotSupportedError(TARVO_ERROR_SITE_AT(kStreamSite, "IOCTL", 773));
  } else if (blocks_.empty() || IsWriterRequest(code)) {
    ProcessIoctlOnWriter(request);
  } else if (code == kRequestVolumeInfo) {
    GetVolumeInfo(request);
  } else if (code == kRequestVolumeBounds) {
    GetCurrentVolume(request);
  } else if (code == kRequestVolumeCount) {
    container_ri_file_->IOCTL(request);
    Adopt(*container_ri_file_);
  } else if (code == kRequestPreloadRegion) {
    PreloadRegion(LoadPreloadRegion(request));
  } else {
    ProcessIoctlOnDecryptionBlocks(request);
  }
}

// May create the writer before any data is written, so a request can reach a block ahead of its
// first byte. Failures keep their own code here, whereas Write wraps them in kStreamAppendError.
void RIOStream::ProcessIoctlOnWriter(void* request) {
  if (read_only_) {
    error_ = MakeNotSupportedError(TARVO_ERROR_SITE_AT(kStreamSite, "IOCTL", 785));
    return;
  }
  seek_pending_ = true;
  if (Common::Error failure = PrepareAppend(); failure.HasError()) {
    error_ = failure;
    return;
  }
  if (Common::Error failure = EnsureWriter(); failure.HasError()) {
    error_ = failure;
    return;
  }
  writer_->IOCTL(request);
  Adopt(*writer_);
}

void RIOStream::ProcessIoctlOnDecryptionBlocks(void* request) {
  ResolvePendingSeek();
  if (HasError()) return;
  DecryptionBlock& block = blocks_[current_block_];
  // Needed even after a resolved seek: Truncate can leave the current block on one that was never
  // opened.
  if (Common::Error failure; !OpenBlockDecryptor(block, failure)) {
    error_ =
        MakeStreamError(TARVO_ERROR_SITE_AT(kStreamSite, "ProcessIoctlOnDecryptionBlocks", 755),
                        kStreamKeyFileError, failure);
    return;
  }
  block.decryptor->IOCTL(request);
  Adopt(*block.decryptor);
}

// Answers by volume number or by plain offset. A negative offset with a number asks by number;
// without one it means the current position. Cached records are tried first. On a miss the
// container names the volume, and the block concerned gets its cache filled and is searched. The
// caller's record is written only on success.
void RIOStream::GetVolumeInfo(void* record) {
  VolumeInfoRequest request = LoadVolumeInfo(record);
  const bool by_number =
      static_cast<int64_t>(request.offset) < 0 && request.volume_number != kNoVolumeNumber;
  if (static_cast<int64_t>(request.offset) < 0 && !by_number) request.offset = position_;
  const uint64_t offset = request.offset;
  std::optional<VolumeRecord> found = FindVolumeRecord(request.volume_number, offset);
  if (!found) {
    // Ask the container, in container positions, and fill the cache of the block it names.
    size_t block = NoBlock();
    VolumeInfoRequest query = request;
    if (!by_number) {
      Common::Error lookup;
      block = FindBlockByDataOffset(blocks_, stream_size_, offset, false, lookup);
      if (block == NoBlock()) {
        error_ =
            MakeFileError(TARVO_ERROR_SITE_AT(kStreamSite, "GetVolumeInfo", 598), kFileEndReached);
        return;
      }
      // Plain to container position: offset 120 in a block with data offset 100 and start 1000 is
      // asked as 1020.
      query.offset = offset + blocks_[block].data.start - blocks_[block].data.data_offset;
    }
    VolumeInfoRecord asked = StoreVolumeInfo(query);
    container_ri_file_->IOCTL(asked.data());
    if (Adopt(*container_ri_file_)) return;
    const VolumeInfoRequest answer = LoadVolumeInfo(asked.data());
    if (by_number) {
      // Finds the first block that starts after the volume does, so the one before it is wanted.
      // With blocks at 0 and 1000, a volume starting at 1200 belongs to the second.
      const auto after = std::upper_bound(
          blocks_.begin(), blocks_.end(), answer.volume_start,
          [](uint64_t start, const DecryptionBlock& b) { return start < b.data.start; });
      if (after == blocks_.begin()) {
        error_ =
            MakeFileError(TARVO_ERROR_SITE_AT(kStreamSite, "GetVolumeInfo", 618), kFileEndReached);
        return;
      }
      block = static_cast<size_t>(after - blocks_.begin()) - 1;
      // data.size is compared with a container position, so it serves as the block's end, not as a
      // length.
      if (answer.volume_start >= blocks_[block].data.size) {
        error_ =
            MakeFileError(TARVO_ERROR_SITE_AT(kStreamSite, "GetVolumeInfo", 624), kFileEndReached);
        return;
      }
    }
    if (blocks_[block].volumes.empty()) {
      if (Common::Error failure = FillVolumesCache(blocks_[block]); failure.HasError()) {
        error_ = failure;
        return;
      }
    }
    // The container's answer is in its own positions. The cached record for the same volume number
    // has the plain ones, which the caller expects.
    found = FindVolumeRecord(answer.volume_number, offset);
    if (!found) {
      error_ =
          MakeFileError(TARVO_ERROR_SITE_AT(kStreamSite, "GetVolumeInfo", 647), kFileEndReached);
      return;
    }
  }
  request.volume_start = found->volume_start;
  request.volume_size = found->volume_size;
  request.volume_number = found->volume_number;
  AnswerVolumeInfo(record, request);
}

// Searches the filled caches alone and asks no container. A volume at 100 with 50 bytes matches
// offsets 101 to 149.
std::optional<VolumeRecord> RIOStream::FindVolumeRecord(int32_t number, uint64_t offset) const {
  const auto o = static_cast<int64_t>(offset);
  for (const DecryptionBlock& block : blocks_) {
    for (const VolumeRecord& volume : block.volumes) {
      if (number != kNoVolumeNumber && volume.volume_number == number) return volume;
      // Both bounds strict: a volume's first byte is answered by the container, with its number.
      const auto start = static_cast<int64_t>(volume.volume_start);
      if (offset != kNoVolumeOffset && start < o &&
          o < start + static_cast<int64_t>(volume.volume_size))
        return volume;
    }
  }
  return std::nullopt;
}

// Asks the container for the volume at the block's start, then for each following number until one
// starts beyond the block. The list is then converted to plain positions and stored whole, so a
// failure on the way leaves the old cache.
Common::Error RIOStream::FillVolumesCache(DecryptionBlock& block) {
  if (!block.container)
    return MakeFileError(TARVO_ERROR_SITE_AT(kStreamSite, "FillVolumesCache", 858),
                         kFileInvalidUsage);
  ri_file& container = *block.container;
  VolumeInfoRequest query;
  query.offset = block.data.start;
  VolumeInfoRecord asked = StoreVolumeInfo(query);
  container.IOCTL(asked.data());
  if (container.HasError()) return TakeFileObjectError(container);
  std::vector<VolumeRecord> volumes;
  for (VolumeInfoRequest answer = LoadVolumeInfo(asked.data());
       answer.volume_start < block.data.size;) {
    volumes.push_back({answer.volume_number, answer.volume_start, answer.volume_size});
    VolumeInfoRequest next;
    next.volume_number = answer.volume_number + 1;
    asked = StoreVolumeInfo(next);
    container.IOCTL(asked.data());
    if (container.HasError()) {
      Common::Error error = TakeFileObjectError(container);
      if (error.GetCode() == kFileEndReached) break;  // no further volume
      return error;
    }
    const uint64_t previous_start = answer.volume_start;
    answer = LoadVolumeInfo(asked.data());
    if (answer.volume_start <= previous_start) break;  // a container that numbers in circles
  }
  // To plain positions: the block's header bytes are no data, nor is anything past its data.
  uint64_t shift = block.data.start - block.data.data_offset;
  uint64_t header_left = block.data.header_length;
  uint64_t accounted = 0;
  // Example: a block at 1000 with data offset 100, a header of 30 and 200 data bytes, in volumes
  // at 1000 (80 bytes) and 1080 (200 bytes). The shift starts at 900, so the first becomes 100
  // with 50 bytes; the header raises the shift to 930, so the second becomes 150. Its size is cut
  // to 150, and both end together with the data at 300.
  for (VolumeRecord& volume : volumes) {
    volume.volume_start -= shift;
    // A header longer than the first volume carries over: what is left of it is taken from the
    // next ones.
    if (header_left > 0) {
      const uint64_t header_part = std::min(header_left, volume.volume_size);
      volume.volume_size -= header_part;
      header_left -= header_part;
      shift += header_part;
    }
    // The total goes on counting uncut sizes, so a volume wholly past the data shrinks to 0; the
    // minimum keeps its size from wrapping below that.
    accounted += volume.volume_size;
    if (accounted > block.data.data_length)
      volume.volume_size -= std::min(volume.volume_size, accounted - block.data.data_length);
  }
  block.volumes = std::move(volumes);
  return Common::Error();
}

// Goes through the stream's own IOCTL rather than the container's, so the bounds come back in
// plain positions.
void RIOStream::GetCurrentVolume(void* record) {
  VolumeInfoRequest query;
  query.offset = position_;
  VolumeInfoRecord asked = StoreVolumeInfo(query);
  IOCTL(asked.data());
  if (HasError()) return;
  const VolumeInfoRequest answer = LoadVolumeInfo(asked.data());
  AnswerVolumeBounds(record, {answer.volume_start, answer.volume_size});
}

// The region goes whole to the block that holds its first byte and is not split over several
// blocks.
void RIOStream::PreloadRegion(PreloadRegionRequest region) {
  Common::Error lookup;
  const size_t found = FindBlockByDataOffset(blocks_, stream_size_, region.offset, true, lookup);
  if (found == NoBlock()) {
    error_ = lookup;
    return;
  }
  DecryptionBlock& block = blocks_[found];
  // The decryptor counts from its own first byte: offset 120 becomes 20 in a block starting at
  // 100. The region is a copy, so the caller's record keeps its offset.
  region.offset -= block.data.data_offset;
  seek_pending_ = true;  // the reader's position may move
  if (Common::Error failure; !OpenBlockDecryptor(block, failure)) {
    error_ = MakeStreamError(TARVO_ERROR_SITE_AT(kStreamSite, "PreloadRegion", 687),
                             kStreamKeyFileError, failure);
    return;
  }
  PreloadRegionRecord record = StorePreloadRegion(region);
  block.decryptor->IOCTL(record.data());
  Adopt(*block.decryptor);
}

}  // namespace Backup::Streams::Crypto
