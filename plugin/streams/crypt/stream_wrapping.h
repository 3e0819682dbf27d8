// What the crypt streams do with keys: recover a data key from its parameters and a password, put
// the segment encryptor between a writer and its target (generating or recovering the key), and
// put the segment decryptor over a container once the key is recovered. Throws `Common::Error`:
// 0x2070002 with the failure as cause, except where said.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "plugin/file/model/file_object.h"
#include "plugin/streams/crypt/data_key.h"

namespace Crypto {

// The data key that `information` protects. Thrown as they come: the parameters' own errors,
// 0x4002f for a wrong password; 0x4000e when no password can recover the key.
DataKey GetRecoveredKey(const std::u16string& password, const EncryptionParameters& information);

// An encryptor over `target` with its segment opened at `position`; `header_length` and
// `block_size` take its answer. The key is `key` when given; else recovered from `information`
// with `password`; else generated for `*algorithm` under `password`, filling both `key` and
// `information`. With none of the three there is no key: 0x2070002 with cause 0x4001f. For a
// password key (format 0 or 2) the result is `target` itself, header 0 and block size 1. The
// encryptor does not hold the target: the caller keeps it alive longer.
std::shared_ptr<o_file> WrapForEncrypting(const std::shared_ptr<o_file>& target,
                                          const std::u16string& password, const int32_t* algorithm,
                                          uint64_t position, EncryptionParameters& information,
                                          uint32_t& header_length, uint32_t& block_size,
                                          DataKey& key);

// The same with a given key at position 0.
std::shared_ptr<o_file> WrapForEncrypting(const std::shared_ptr<o_file>& target, const DataKey& key,
                                          uint32_t& added, uint32_t& alignment);

// A file reading the plain text of `source` at its own positions, with the key recovered from
// `information` by `password` (a wrong one: cause 0x4002f). For a password key it is `source`
// itself; otherwise the result keeps `source` alive.
std::shared_ptr<ri_file> WrapForDecrypting(const std::shared_ptr<ri_file>& source,
                                           const std::u16string& password,
                                           const EncryptionParameters& information);

// The key of `information` for the overload below, recovered once for readers whose blocks share
// it; failures raise 0x2070002 with the same causes as `WrapForDecrypting`.
DataKey RecoverKeyForDecrypting(const std::u16string& password,
                                const EncryptionParameters& information);

// `WrapForDecrypting` with the key already recovered.
std::shared_ptr<ri_file> WrapForDecrypting(const std::shared_ptr<ri_file>& source,
                                           const DataKey& key);

}  // namespace Crypto
