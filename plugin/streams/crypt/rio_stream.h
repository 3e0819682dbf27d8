// `RIOStream`: the plain text of an encrypted stream as one random-access file. On disk the
// stream is a chain of encrypted blocks (encrypted_block.h) laid back to back in a container,
// perhaps split into volumes; the stream indexes the chain when it is opened (block_index.h),
// reads any position through the `DecryptedStream` of the block holding it, and appends new data
// as new blocks through an `EncryptedStream`.
//
// Writes are append-only, whatever the position: what is written becomes readable, and counts in
// `GetSize`, once `Flush` has closed its block. `Truncate` cuts at block boundaries only. The
// stream answers the volume requests "GVIN" and "GVBN" in plain positions, and "PRLD", from its
// index; writer requests ("PTNF", "HDCH", "FLEN", "SPLT") go to the block being written; "WPAD" is
// refused.
//
// Three modes: writing (an output target, no index; nothing can be read back through this
// object), read-write (the container's existing blocks are read and new ones appended) and
// read-only (the key information may be held outside the blocks). Constructors throw
// `Common::Error`; every other operation keeps its error in the slot and does nothing while one is
// pending. One thread at a time; the container is shared with the blocks' readers and writer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plugin/file/model/file_object.h"
#include "plugin/file/model/volume_requests.h"
#include "plugin/streams/crypt/block_index.h"
#include "plugin/streams/crypt/data_key.h"
#include "plugin/streams/crypt/encrypted_stream.h"

namespace Backup::Streams::Crypto {

// Reading ran into a missing volume (cause 0x40011).
inline constexpr uint32_t kStreamMissingVolumeError = 0x2070005;
// The container could not be moved to its end, or the block writer could not be made.
inline constexpr uint32_t kStreamAppendError = 0x2070006;
// Truncation while a block is being written.
inline constexpr uint32_t kStreamWritingError = 0x207000B;

struct WritingMode {};
struct ReadWriteMode {};
struct ReadOnlyMode {};

class RIOStream final : public rio_file {
 public:
  // Writes blocks into `target` from its current position, which is container position
  // `container_end`; each block gets a key of its own for `algorithm` under `password`.
  RIOStream(WritingMode, std::shared_ptr<o_file> target, std::u16string password, int32_t algorithm,
            uint64_t container_end);
  // The chain ending at `container_end` in `container`, blocks with their own key information;
  // new blocks as in the writing mode, appended at the container's end.
  RIOStream(ReadWriteMode, std::shared_ptr<rio_file> container, std::u16string password,
            int32_t algorithm, uint64_t container_end);
  // The chain ending at `container_end` in `container`; `information`, when not empty, is the key
  // information of every block, held outside them.
  RIOStream(ReadOnlyMode, std::shared_ptr<ri_file> container, std::u16string password,
            std::vector<uint8_t> information, uint64_t container_end);
  ~RIOStream() override;
  RIOStream(const RIOStream&) = delete;
  RIOStream& operator=(const RIOStream&) = delete;

  // Past the end: 0x2070008 (cause 0x40002); into a missing volume: 0x2070005, or 0x2070008 with
  // cause 0x40011 when the read starts there; a block whose reader cannot be made: 0x2070001.
  void Read(void* buffer, uint32_t size, uint32_t* done) override;
  // Into the block being written; read-only: 0x4000e; no writer or container: 0x2070006.
  void Write(const void* buffer, uint32_t size, uint32_t* done) override;
  // A negative target records 0x2070008; one past the end fails when read.
  uint64_t Seek(uint64_t position) override;
  uint64_t SeekRel(int64_t distance) override;
  uint64_t SeekEnd(int64_t distance) override;
  void Rewind() override;
  uint64_t GetSize() override { return stream_size_; }
  // Closes the block being written, if any, and indexes it (read-write).
  void Flush() override;
  // To a block boundary; a cut inside a block changes nothing. While writing: 0x207000b.
  void Truncate(uint64_t size) override;
  void IOCTL(void* request) override;

  // The trailer version of the chain's first block; 1 without blocks.
  uint32_t GetStreamVersion() const;

 private:
  void InitIndex(int64_t end, bool key_info_outside);
  bool Adopt(file_object& file);
  size_t NoBlock() const { return blocks_.size(); }

  void ResolvePendingSeek();
  bool OpenBlockDecryptor(DecryptionBlock& block, Common::Error& failure);
  // Reads on in the current block up to its end; false when the read must stop.
  bool ReadInBlock(uint8_t* buffer, uint32_t size, uint32_t& done);
  bool MoveToNextBlock();
  Common::Error PrepareAppend();
  Common::Error EnsureWriter();
  void RecordFlushedBlock();

  void ProcessIoctlOnWriter(void* request);
  void ProcessIoctlOnDecryptionBlocks(void* request);
  void GetVolumeInfo(void* record);
  void GetCurrentVolume(void* record);
  void PreloadRegion(PreloadRegionRequest region);
  Common::Error FillVolumesCache(DecryptionBlock& block);
  std::optional<VolumeRecord> FindVolumeRecord(int32_t number, uint64_t offset) const;

  // Declared so that the writer finishes its block, and the readers let go, before the
  // containers are released.
  std::shared_ptr<o_file> container_o_file_;      // target of every writer (writing modes)
  std::shared_ptr<ri_file> container_ri_file_;    // source of the blocks (reading modes)
  std::shared_ptr<rio_file> container_rio_file_;  // moved to its end, cut (read-write)
  const bool read_only_;
  std::vector<uint8_t> information_;  // empty: the blocks carry their own
  // The key of `information_`, recovered with the first block opened: the blocks share it, and
  // each recovery is a slow derivation by design. Wiped with the stream.
  ::Crypto::DataKey shared_key_;
  std::u16string password_;
  int32_t algorithm_;
  std::unique_ptr<EncryptedStream> writer_;  // the block being written
  uint64_t container_end_;                   // where the next block goes
  uint64_t stream_size_ = 0;
  uint64_t position_ = 0;
  uint64_t block_position_ = 0;  // inside the current block's plain text
  // Plain bytes of the blocks closed in the writing mode, which indexes nothing: the next block
  // goes on from there.
  uint64_t unindexed_length_ = 0;
  bool seek_pending_ = false;  // the current block must be found again for `position_`
  bool append_positioned_ = false;
  DecryptionBlocks blocks_;
  size_t current_block_ = 0;  // `NoBlock()` when there is none
};

}  // namespace Backup::Streams::Crypto
