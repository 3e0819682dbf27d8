// libFuzzer target: any bytes as a container whose chain ends at its end, read with the key
// information inside and outside the blocks: the trailer of the last block alone, then the whole
// index, by the trailers alone or over a table of volumes that the input describes too (numbers,
// places, missing ones: a container that answers nonsense). Each either parses or throws
// `Common::Error`; nothing may read out of bounds or hang.
//
//   | flags: bit 0 information outside, bit 1 volumes | volume count - 1 (2 bits) |
//   | per volume: number i8, start u16, size u16, present u8 | container bytes |
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plugin/file/model/testing/volume_container.h"
#include "plugin/streams/crypt/block_index.h"
#include "plugin/streams/crypt/encrypted_block.h"

namespace {

constexpr size_t kVolumeBytes = 6;

uint16_t Get16(const uint8_t* data) { return static_cast<uint16_t>(data[0] | data[1] << 8); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool outside = (data[0] & 1) != 0;
  std::vector<file_testing::Volume> volumes;
  size_t at = 1;
  if ((data[0] & 2) != 0) {
    const size_t count = (data[at++] & 3) + 1;
    for (size_t i = 0; i < count && at + kVolumeBytes <= size; ++i, at += kVolumeBytes) {
      volumes.push_back({static_cast<int8_t>(data[at]), Get16(data + at + 1), Get16(data + at + 3),
                         (data[at + 5] & 1) != 0});
    }
  }
  const std::string bytes(data + at, data + size);
  std::shared_ptr<ri_file> container;
  if (volumes.empty()) {
    container = std::make_shared<file_testing::FakeFile>(bytes);
  } else {
    container = std::make_shared<file_testing::VolumeContainer>(bytes, volumes);
  }
  try {
    Backup::Streams::Crypto::DecryptionData trailer(*container, bytes.size(), outside);
  } catch (const Common::Error&) {
  }
  TakeFileObjectError(*container);
  try {
    Backup::Streams::Crypto::InitDecryptionBlocks(container, static_cast<int64_t>(bytes.size()),
                                                  outside);
  } catch (const Common::Error&) {
  }
  return 0;
}
