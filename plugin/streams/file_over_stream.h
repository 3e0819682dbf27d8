// File objects over streams and memory, so file-based machinery (encrypting, compressing) can run
// over stored streams and in memory, and copying one stream into another. The file adaptors keep
// errors in their error slot, as file objects do: a failed adaptor stays failed, answers every
// later call with 0 bytes and never calls its stream again. One thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "plugin/file/model/file_object.h"
#include "plugin/foundation/system/pointer_variant.h"
#include "plugin/streams/input_stream.h"
#include "plugin/streams/output_stream.h"

namespace AppBackup {

// Each file read is one stream read of the asked count; a stream error lands unchanged in the
// slot. Offers no size, position or seeks; control requests answer 0x4000e.
std::unique_ptr<i_file> CreateIFileOverInputStream(PointerVariant<InputStream> stream);

// Each file write of n bytes becomes one stream write of an n-byte copy; a failure puts 0x40003
// "Error occurred while writing to the file." into the slot with the stream's error as cause.
// Flush does nothing and the stream is never closed: its owner closes it.
std::unique_ptr<o_file> CreateOFileOverOutputStream(PointerVariant<OutputStream> stream);

// Collects everything written in memory; its owner takes the bytes with GetBlob.
class OFileOverBlob : public o_file {
 public:
  // A null source with a non-zero count raises the failed-expression error "buffer".
  void Write(const void* buffer, std::uint32_t size, std::uint32_t* done) override;
  const std::vector<std::uint8_t>& GetBlob() const { return blob_; }

 private:
  std::vector<std::uint8_t> blob_;
};

// Copies the rest of `input` into `output` in reads of `block_size` until an empty one; closes
// nothing. A block size of 0 raises the failed-expression error "blockSize".
void CopyStream(InputStream& input, OutputStream& output, std::uint32_t block_size);

}  // namespace AppBackup
