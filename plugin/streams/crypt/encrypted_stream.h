// The writer of one encrypted block (encrypted_block.h): an output file over a target (the
// container, positioned where the block starts) that writes the block's header at construction,
// encrypts what is written to it, and at its finishing `Flush` closes the cipher and appends the
// trailer. From then on `Write`, `Flush` and `IOCTL` record 0x2070007, and the block's decryption
// data can be asked. Destruction finishes a block that was not flushed.
//
// With an empty password, or a key that is not encrypted with (a password key), the bytes reach
// the target unchanged and no header or trailer is written. Errors of the target and of the
// encrypting file are moved into the stream's slot; a step that fails leaves the block unfinished.
// One thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plugin/file/model/file_object.h"
#include "plugin/streams/crypt/data_key.h"
#include "plugin/streams/crypt/encrypted_block.h"

namespace Backup::Streams::Crypto {

// An output file that forwards writes and requests but never flushes its target: the encrypting
// file flushes at every block end, the container is flushed once by its owner.
class NoFlushingOFile final : public o_file {
 public:
  explicit NoFlushingOFile(std::shared_ptr<o_file> target) : target_(std::move(target)) {}
  void Write(const void* buffer, uint32_t size, uint32_t* done) override;
  void IOCTL(void* request) override;

 private:
  void AdoptTargetError();

  std::shared_ptr<o_file> target_;
};

class EncryptedStream final : public o_file {
 public:
  // A block with its own data key, generated for `algorithm` (an id of KeyProtectionSettings)
  // under `password`; its key information goes into the trailer. `start` is the container
  // position of the block, `data_offset` the logical position of its first plain byte. Throws
  // 0x2070002 with the cause when the key cannot be made or the header cannot be written.
  EncryptedStream(std::shared_ptr<o_file> target, const std::u16string& password, int32_t algorithm,
                  uint64_t start, uint64_t data_offset);
  // A block under the data key that `information`, kept outside the blocks, protects with
  // `password` (a wrong one throws with cause 0x4002f).
  EncryptedStream(std::shared_ptr<o_file> target, const std::u16string& password,
                  const ::Crypto::EncryptionParameters& information, uint64_t start,
                  uint64_t data_offset);
  ~EncryptedStream() override;
  EncryptedStream(const EncryptedStream&) = delete;
  EncryptedStream& operator=(const EncryptedStream&) = delete;

  void Write(const void* buffer, uint32_t size, uint32_t* done) override;
  // Finishes the block (once), then flushes the target.
  void Flush() override;
  // "WPAD", "ASYR" and "ASYW" are refused with 0x4000e; the rest goes to the encrypting file.
  void IOCTL(void* request) override;

  uint64_t GetDataLength() const { return data_length_; }
  // The container position just past the finished block; all ones before that or while the slot
  // holds an error.
  uint64_t GetEndPosition() const;
  // Fills the lengths, `size` (the end position), `start` and `data_offset` of `data` and answers
  // true; before the block is finished it records 0x207000e, leaves `data` and answers false.
  bool GetDecryptionData(DecryptionData& data);

 private:
  void InitWriter(const std::u16string& password, const int32_t* algorithm);
  void Finish();
  uint32_t TrailerLength() const;
  // Moves a pending error of `file` into the stream's slot; true when there was one.
  bool Adopt(file_object& file);
  // Sends a tag to the target; "not supported" is no failure.
  bool Tag(int32_t tag);

  std::shared_ptr<o_file> target_;
  std::shared_ptr<NoFlushingOFile> no_flushing_;
  std::shared_ptr<o_file> writer_;
  ::Crypto::EncryptionParameters information_;
  ::Crypto::DataKey key_;
  uint32_t header_length_ = 0;
  uint32_t padding_length_ = 0;
  uint64_t start_;
  uint64_t data_length_ = 0;
  uint64_t data_offset_;
  uint32_t key_info_placement_;
  bool encrypting_ = false;  // false: the writer is the target itself
  bool finished_ = false;
};

}  // namespace Backup::Streams::Crypto
