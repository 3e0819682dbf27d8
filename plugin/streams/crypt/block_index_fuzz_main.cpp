// libFuzzer target: any bytes as a container whose chain ends at its end, read with the key
// information inside and outside the blocks: the trailer of the last block alone, then the whole
// index. Each either parses or throws `Common::Error`; nothing may read out of bounds or hang.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "plugin/streams/crypt/block_index.h"
#include "plugin/streams/crypt/encrypted_block.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto length = static_cast<uint32_t>(size);
  auto container = std::make_shared<buf_ifile<unsigned char>>(data, length);
  for (const bool outside : {false, true}) {
    try {
      Backup::Streams::Crypto::DecryptionData trailer(*container, length, outside);
    } catch (const Common::Error&) {
    }
    TakeFileObjectError(*container);
    try {
      Backup::Streams::Crypto::InitDecryptionBlocks(container, length, outside);
    } catch (const Common::Error&) {
    }
    TakeFileObjectError(*container);
  }
  return 0;
}
