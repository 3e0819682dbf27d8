// The records of an AES key's information, as key generation writes them and key recovery reads
// them: a kind byte, a size byte (4-byte words less one) and the body; an end marker closes the
// list.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Crypto::internal {

inline constexpr uint8_t kRecordEndMarker = 0xFF;
// Set in the kind of a record whose body is encrypted to a certificate.
inline constexpr uint8_t kCertificateBit = 0x01;
// The key itself, encrypted to a certificate.
inline constexpr uint8_t kCertificateKeyKind = kCertificateBit;
inline constexpr uint8_t kSha256PasswordKind = 2;
inline constexpr uint8_t kCheckKind = 4;
inline constexpr uint8_t kDerivedPasswordKind = 8;
// The SHA-1 thumbprint that opens a certificate record's body.
inline constexpr size_t kThumbprintBytes = 20;
// What a size byte can express.
inline constexpr size_t kMaxRecordBodyBytes = 1024;
// The largest exponent of the password derivations' costs (PBKDF2 rounds, scrypt's N).
inline constexpr int kMaxCostLog2 = 24;

// scrypt costs both sides accept: N = 2^log_n, and N x r x p at most 2^24.
inline bool IsAcceptedScryptCost(int log_n, uint32_t r, uint32_t p) {
  return log_n >= 1 && log_n <= kMaxCostLog2 && r != 0 && p != 0 &&
         r * p <= (1u << (kMaxCostLog2 - log_n));
}

}  // namespace Crypto::internal
