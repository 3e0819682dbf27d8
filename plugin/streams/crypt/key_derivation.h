// Password derivations: each turns password bytes (UTF-8) and a salt into 32 key bytes. Built on
// libcrypto; stateless, any thread. A derivation that the library cannot run (memory for scrypt)
// returns false.
#pragma once

#include <cstdint>
#include <span>

namespace Crypto {

inline constexpr uint32_t kDerivedKeyBytes = 32;

// H = SHA-256(password, salt), then 1000 times H = SHA-256(H, salt).
bool DeriveKeySha256(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                     uint8_t (&out)[kDerivedKeyBytes]);
// PBKDF2-HMAC-SHA256, one output block.
bool DeriveKeyPbkdf2(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                     uint32_t iterations, uint8_t (&out)[kDerivedKeyBytes]);
// scrypt with cost `n` (a power of two), block size `r` and parallelism `p`.
bool DeriveKeyScrypt(std::span<const uint8_t> password, std::span<const uint8_t> salt, uint64_t n,
                     uint32_t r, uint32_t p, uint8_t (&out)[kDerivedKeyBytes]);

// The "$1$" MD5-crypt digest with the 4 raw salt bytes in `buffer[0..4)`: the raw 16-byte final
// digest goes to `buffer[4..20)`.
void Md5CryptDigest(uint8_t (&buffer)[20], std::span<const uint8_t> password);

}  // namespace Crypto
