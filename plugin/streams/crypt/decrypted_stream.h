// The plain text of one encrypted block (encrypted_block.h) as a random-access input file:
// position 0 is the block's first plain byte and the size is its data length. The stream sits on
// the block's decrypting file (stream_wrapping.h), which reads the container at container
// positions; it only moves that window, keeps reads out of the padding and the trailer, and
// filters control requests ("WPAD", "GVBN", "ASYR" and "ASYW" are refused with 0x4000e, "PRLD" is
// moved to container positions, the rest passes unchanged).
//
// Errors of the decrypting file are moved into the stream's slot; while the slot holds one, reads
// and requests do nothing and the seeks report the current position. A seek out of the data
// records 0x2070008 and leaves the position. One thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plugin/file/model/file_object.h"
#include "plugin/streams/crypt/data_key.h"
#include "plugin/streams/crypt/encrypted_block.h"

namespace Backup::Streams::Crypto {

class DecryptedStream final : public ri_file {
 public:
  // The block described by `data` in `raw`, its key recovered with `password` from `information`
  // or, when that is null, from the information in the block's trailer. Throws 0x2070002 with the
  // cause: the raw file's pending error, a trailer that cannot be read (0x40002 when short), a key
  // that cannot be recovered (0x4002f for a wrong password, 0x4000d for missing information).
  DecryptedStream(std::shared_ptr<ri_file> raw, const std::u16string& password,
                  const DecryptionData& data, const std::vector<uint8_t>* information);
  // The same with the block's key already recovered (blocks that share their information).
  DecryptedStream(std::shared_ptr<ri_file> raw, const ::Crypto::DataKey& key,
                  const DecryptionData& data);
  ~DecryptedStream() override;
  DecryptedStream(const DecryptedStream&) = delete;
  DecryptedStream& operator=(const DecryptedStream&) = delete;

  void Read(void* buffer, uint32_t size, uint32_t* done) override;
  uint64_t Seek(uint64_t position) override;
  uint64_t SeekRel(int64_t distance) override;
  uint64_t SeekEnd(int64_t distance) override;
  void Rewind() override;
  uint64_t GetSize() override { return data_.data_length; }
  void IOCTL(void* request) override;

 private:
  void Init(const std::u16string& password, const std::vector<uint8_t>* information);
  // Puts the inner file at plain position 0.
  void StartInner();
  // The container position of plain position 0.
  uint64_t Base() const { return data_.start + data_.header_length; }
  // The plain position, from the inner file's.
  uint64_t Position();
  // Moves the inner file to plain position `position` (already checked) and answers the new one.
  uint64_t MoveTo(uint64_t position);
  void AdoptInnerError();

  std::shared_ptr<ri_file> raw_;
  std::shared_ptr<ri_file> inner_;
  const DecryptionData data_;
};

}  // namespace Backup::Streams::Crypto
