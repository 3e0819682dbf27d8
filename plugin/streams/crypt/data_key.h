// Data keys and the parameters that protect them.
//
// A `DataKey` is byte 0 the format (0 password key: the UTF-8 password; 1 AES key: 16, 24 or 32
// random bytes; 2 legacy password key, only recovered), then the key material. Its
// `EncryptionParameters` are stored beside the encrypted data and let a reader recover the key
// from a password or a certificate's private key (key_recovery.h). Format 1 parameters:
//
//   | 0x01 | records: kind, size byte n, body of (n + 1) x 4 bytes | 0xFF | checksum suffix |
//
//   kind 1  certificate over the key: SHA-1 thumbprint (20), the key encrypted to the certificate
//   kind 2  password, SHA-256 derivation: salt (L), wrapped key (L)
//   kind 8  password, PBKDF2 or scrypt: salt (L), wrapped key (L), k 0 0 0 or log2 N, r, p, 0
//   kind 3, 9  a kind 2 or 8 body encrypted to a certificate (thumbprint first)
//   kind 4  check record: R (16 random bytes), V (4 bytes); present when any protector has a
//           password
//   suffix  ~CRC-32 of everything before it, little-endian, high zero bytes dropped, so the CRC-32
//           of the whole parameters is 0xFFFFFFFF
//
// Every operation returns an error value (empty on success): 0x4000e for settings it cannot
// serve, 0x4000d for a bad key or certificate. Stateless; any thread. Random bytes come from the
// kernel (GetRandomBytes); a random source that fails fails the operation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/hostcommon/error.h"

namespace Crypto {

using DataKey = std::vector<uint8_t>;
using EncryptionParameters = std::vector<uint8_t>;

inline constexpr uint8_t kPasswordKeyFormat = 0;
inline constexpr uint8_t kAesKeyFormat = 1;
inline constexpr uint8_t kLegacyPasswordKeyFormat = 2;

struct KeyProtector {
  std::vector<uint8_t> certificate;  // DER X.509 whose public key protects the key; may be empty
  std::u16string password;           // may be empty
};

struct KeyProtectionSettings {
  uint32_t algorithm = 0;        // 0 password key, 1 AES-128, 2 AES-192, 3 AES-256
  int32_t kdf = 1;               // 0 iterated SHA-256, 1 PBKDF2-HMAC-SHA256, 2 scrypt
  uint8_t iterations_log2 = 18;  // PBKDF2: 2^k iterations, 1 to 24
  uint8_t scrypt_log_n = 16;     // scrypt: log2 N, 1 to 24
  uint8_t scrypt_r = 8;
  uint8_t scrypt_p = 1;
  std::vector<KeyProtector> protectors;
};

// Format 1 of 17, 25 or 33 bytes; format 0 or 2 of any length.
bool IsValidDataKey(const DataKey& key);

// True for a password key with exactly one protector that has a password and no certificate;
// `password` then holds it in UTF-8.
bool GetSinglePassword(const KeyProtectionSettings& settings, std::string& password);

// A new key of the settings' algorithm and its parameters.
Common::Error GenerateKey(const KeyProtectionSettings& settings, DataKey& key,
                          EncryptionParameters& parameters);

// New parameters for an existing key.
Common::Error ChangeEncryptionParameters(const KeyProtectionSettings& settings, const DataKey& key,
                                         EncryptionParameters& parameters);

// The format-1 parameters of `key` (1 + L bytes); `parameters` starts afresh.
Common::Error GenKey(const KeyProtectionSettings& settings, const DataKey& key,
                     EncryptionParameters& parameters);

// Appends the checksum suffix.
void AppendChecksum(EncryptionParameters& parameters);

}  // namespace Crypto
