// AES pieces of the key protectors: wrapping a data key under a derived key, and the check value
// that tells a right password from a wrong one. L (the AES key length) is 16, 24 or 32.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace Crypto::internal {

// Encrypts the L key bytes with AES-L under the first L bytes of `derived`. L 16 and 32: CBC with
// the salt's last 16 bytes as IV. L 24: CBC over the key padded with zeros to 32 bytes, IV the
// salt's bytes 8 to 23, with the last two blocks swapped and the first cut to 8 bytes (ciphertext
// stealing). Empty on a library failure.
std::vector<uint8_t> WrapKey(std::span<const uint8_t> derived, std::span<const uint8_t> salt,
                             std::span<const uint8_t> key);
// The inverse of `WrapKey`.
std::vector<uint8_t> UnwrapKey(std::span<const uint8_t> derived, std::span<const uint8_t> salt,
                               std::span<const uint8_t> wrapped);

// V: the first 4 bytes of the SHA-256 derivation with E = AES-L(R) under the key as password and
// R as salt. False on a library failure.
bool MakeCheckValue(std::span<const uint8_t> key, std::span<const uint8_t, 16> r, uint8_t (&v)[4]);

}  // namespace Crypto::internal
