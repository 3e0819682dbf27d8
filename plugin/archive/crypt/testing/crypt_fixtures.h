// What the tests of the archive files' encryption share: encryption data blocks made by hand and
// a fixed AES-256 data key. Header-only.
#pragma once

#include <cstdint>
#include <string>

#include "plugin/archive/block/archive_stream.h"
#include "plugin/archive/block/block_format.h"
#include "plugin/foundation/system/little_endian.h"
#include "plugin/streams/crypt/data_key.h"

namespace archive_crypt_testing {

// The block's header word: type 0xE0, compression bits `nibble`, key information `length`.
inline std::string DataBlockWord(uint8_t nibble, uint32_t length) {
  std::string bytes(4, '\0');
  PutLittleEndian(bytes.data(),
                  ArchiveApi::MakeBlockHeaderWord(ArchiveApi::kEncryptionInfoType, nibble, length),
                  4);
  return bytes;
}

// The encryption data block with `length` bytes of key information (opaque to the wrappers).
inline std::string DataBlock(uint32_t length) {
  return DataBlockWord(0, length) + std::string(length, 'k');
}

// A format-1 AES-256 data key of fixed bytes.
inline ArchiveApi::EncryptionSettings AesKeySettings() {
  ArchiveApi::EncryptionSettings settings;
  settings.key.assign(33, 0);
  settings.key[0] = Crypto::kAesKeyFormat;
  for (size_t i = 1; i < settings.key.size(); ++i) settings.key[i] = static_cast<uint8_t>(i * 29);
  return settings;
}

}  // namespace archive_crypt_testing
