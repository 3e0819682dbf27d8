// Putting the segment encryptor between a writer and its target for a data key, as the crypt
// streams do. Throws `Common::Error` 0x2070002 with the failure as cause.
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/file/file_object.h"
#include "plugin/streams/crypt/data_key.h"

namespace Crypto {

// For an AES key: a new encryptor over `target` with its segment opened at position 0; `added`
// and `alignment` take its answer (16 bytes of leading block, block size 16). The encryptor does
// not hold the target: the caller keeps it alive longer. For a password key (format 0 or 2) the
// result is `target` itself, added 0 and alignment 1. An empty key fails with cause 0x4001f.
std::shared_ptr<o_file> WrapForEncrypting(const std::shared_ptr<o_file>& target, const DataKey& key,
                                          uint32_t& added, uint32_t& alignment);

}  // namespace Crypto
