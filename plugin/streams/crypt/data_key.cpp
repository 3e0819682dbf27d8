/*
 * Makes data keys and writes the parameter bytes from which a reader can get them back.
 * GenerateKey fills the key, then passes it to ChangeEncryptionParameters, which branches on the
 * key's format byte: an AES key goes to GenKey, a password key gets a salted digest of the
 * password. GenKey turns each protector into one record, adds a check record if a password was
 * used, then the end marker and last the checksum, which covers everything before it. Nothing is
 * kept between calls, and after an error the output arguments may be partly written.
 */
#include "plugin/streams/crypt/data_key.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <memory>

#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/foundation/errors/utf8.h"
#include "plugin/foundation/text/random_bytes.h"
#include "plugin/streams/crypt/internal/key_records.h"
#include "plugin/streams/crypt/internal/key_wrap.h"
#include "plugin/streams/crypt/key_derivation.h"

namespace Crypto {

namespace {

constexpr uint64_t kDataKeySite = 0x7A41C2E95D0B3F10;
using internal::IsAcceptedScryptCost;
using internal::kCertificateBit;
using internal::kCertificateKeyKind;
using internal::kCheckKind;
using internal::kDerivedPasswordKind;
using internal::kMaxCostLog2;
using internal::kMaxRecordBodyBytes;
using internal::kRecordEndMarker;
using internal::kSha256PasswordKind;
using internal::kThumbprintBytes;

Common::Error NotSupported() {
  return MakeFileError(TARVO_ERROR_SITE(kDataKeySite), kFileNotSupported);
}
Common::Error Corrupted() { return MakeFileError(TARVO_ERROR_SITE(kDataKeySite), kFileCorrupted); }

size_t KeyLength(uint32_t algorithm) {
  // Algorithms 1, 2 and 3 give 16, 24 and 32 bytes. Algorithm 0 gives 0, so GenKey's size check
  // refuses a valid AES key paired with password-key settings.
  return algorithm >= 1 && algorithm <= 3 ? 8 + 8 * algorithm : 0;
}

std::span<const uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string Utf8Password(const std::u16string& password) {
  std::string utf8;
  Utf16ToUtf8(utf8, password.c_str(), UINT32_MAX);
  return utf8;
}

// The password record body (kind 2 or 8) for one protector.
Common::Error PasswordBody(const KeyProtectionSettings& settings, const std::u16string& password,
                           std::span<const uint8_t> key, uint8_t& kind,
                           std::vector<uint8_t>& body) {
  const size_t l = key.size();
  // Salt (L), wrapped key (L), then four derivation bytes. The zero fill matters: PBKDF2 sets just
  // the first of the four and scrypt the first three, and the rest must be stored as 0.
  body.assign(2 * l + 4, 0);
  if (!GetRandomBytes(body.data(), static_cast<uint32_t>(l), true)) return NotSupported();
  const std::span<const uint8_t> salt(body.data(), l);
  const std::string utf8 = Utf8Password(password);
  uint8_t derived[kDerivedKeyBytes];
  bool derived_ok = false;
  switch (settings.kdf) {
    case 0:
      // This form has no derivation bytes. Shrinking a vector keeps its storage, so `salt` still
      // points at the body's first L bytes.
      body.resize(2 * l);
      kind = kSha256PasswordKind;
      derived_ok = DeriveKeySha256(Bytes(utf8), salt, derived);
      break;
    case 1: {
      const int k = settings.iterations_log2;
      // Checked before the shift below, which turns the exponent into the iteration count: k = 18
      // means 262144 iterations, while only the byte 18 is stored.
      if (k < 1 || k > kMaxCostLog2) return NotSupported();
      body[2 * l] = static_cast<uint8_t>(k);
      kind = kDerivedPasswordKind;
      derived_ok = DeriveKeyPbkdf2(Bytes(utf8), salt, 1u << k, derived);
      break;
    }
    case 2: {
      const int log_n = settings.scrypt_log_n;
      const uint32_t r = settings.scrypt_r;
      const uint32_t p = settings.scrypt_p;
      if (!IsAcceptedScryptCost(log_n, r, p)) return NotSupported();
      body[2 * l] = static_cast<uint8_t>(log_n);
      body[2 * l + 1] = static_cast<uint8_t>(r);
      body[2 * l + 2] = static_cast<uint8_t>(p);
      kind = kDerivedPasswordKind;
      derived_ok = DeriveKeyScrypt(Bytes(utf8), salt, uint64_t{1} << log_n, r, p, derived);
      break;
    }
    default:
      return NotSupported();
  }
  if (!derived_ok) return NotSupported();
  const std::vector<uint8_t> wrapped = internal::WrapKey(derived, salt, key);
  if (wrapped.empty()) return NotSupported();
  // The wrapped key goes right behind the salt, so WrapKey has to return as many bytes as the key
  // has; more would run into the derivation bytes.
  std::copy(wrapped.begin(), wrapped.end(), body.begin() + static_cast<long>(l));
  return Common::Error();
}

// Replaces `body` by the certificate's SHA-1 thumbprint and `body` encrypted to its public key.
Common::Error EncryptToCertificate(const std::vector<uint8_t>& certificate,
                                   std::vector<uint8_t>& body) {
  // d2i_X509 advances the pointer it is given, so it gets a copy; the certificate's start is
  // needed again for the thumbprint.
  const uint8_t* der = certificate.data();
  std::unique_ptr<X509, decltype(&X509_free)> x509(
      d2i_X509(nullptr, &der, static_cast<long>(certificate.size())), &X509_free);
  if (!x509) return Corrupted();
  // Borrowed from `x509`, which must outlive it; it is not freed here.
  EVP_PKEY* key = X509_get0_pubkey(x509.get());
  if (key == nullptr) return Corrupted();
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
      EVP_PKEY_CTX_new(key, nullptr), &EVP_PKEY_CTX_free);
  size_t size = 0;
  // With a null output, the call only reports the largest size the ciphertext can have. The second
  // call stores the real length in `size`, hence the resize after it.
  if (!context || EVP_PKEY_encrypt_init(context.get()) != 1 ||
      EVP_PKEY_encrypt(context.get(), nullptr, &size, body.data(), body.size()) != 1) {
    return Corrupted();
  }
  std::vector<uint8_t> result(kThumbprintBytes + size);
  if (EVP_PKEY_encrypt(context.get(), result.data() + kThumbprintBytes, &size, body.data(),
                       body.size()) != 1) {
    return Corrupted();
  }
  result.resize(kThumbprintBytes + size);
  unsigned int digest_size = 0;
  // The thumbprint is the SHA-1 of the whole DER encoding, written into the space left in front of
  // the ciphertext.
  if (EVP_Digest(certificate.data(), certificate.size(), result.data(), &digest_size, EVP_sha1(),
                 nullptr) != 1 ||
      digest_size != kThumbprintBytes) {
    return Corrupted();
  }
  // A body the size byte cannot express is as unusable as a certificate that does not decode.
  if (size % 4 != 0 || result.size() > kMaxRecordBodyBytes) return Corrupted();
  // Replaced only now, because both encryption calls read the plaintext from `body`.
  body = std::move(result);
  return Common::Error();
}

void AppendRecord(EncryptionParameters& parameters, uint8_t kind,
                  const std::vector<uint8_t>& body) {
  parameters.push_back(kind);
  // The size byte counts 4-byte units less one, so a body must be a non-empty multiple of 4 and at
  // most 1024 bytes. A 20-byte check record stores 4; a 276-byte RSA-2048 record stores 68.
  parameters.push_back(static_cast<uint8_t>(body.size() / 4 - 1));
  parameters.insert(parameters.end(), body.begin(), body.end());
}

Common::Error AppendCheckRecord(std::span<const uint8_t> key, EncryptionParameters& parameters) {
  std::vector<uint8_t> body(20);
  if (!GetRandomBytes(body.data(), 16, true)) return NotSupported();
  uint8_t v[4];
  // V is computed from the key and the stored R, so anyone holding a candidate key can compute it
  // again and compare.
  if (!internal::MakeCheckValue(key, std::span<const uint8_t, 16>(body.data(), 16), v))
    return NotSupported();
  std::copy(std::begin(v), std::end(v), body.begin() + 16);
  AppendRecord(parameters, kCheckKind, body);
  return Common::Error();
}

}  // namespace

bool IsValidDataKey(const DataKey& key) {
  // Must come first: the lines below read the format byte.
  if (key.empty()) return false;
  if (key[0] == kAesKeyFormat) return key.size() == 17 || key.size() == 25 || key.size() == 33;
  return key[0] == kPasswordKeyFormat || key[0] == kLegacyPasswordKeyFormat;
}

bool GetSinglePassword(const KeyProtectionSettings& settings, std::string& password) {
  if (settings.algorithm != 0 || settings.protectors.size() != 1) return false;
  const KeyProtector& protector = settings.protectors.front();
  // `password` is written only on success; a refused call leaves it as it was.
  if (!protector.certificate.empty() || protector.password.empty()) return false;
  password = Utf8Password(protector.password);
  return true;
}

Common::Error GenerateKey(const KeyProtectionSettings& settings, DataKey& key,
                          EncryptionParameters& parameters) {
  if (settings.algorithm > 3) return NotSupported();
  if (settings.algorithm == 0) {
    std::string password;
    if (!GetSinglePassword(settings, password)) return NotSupported();
    key.assign(1, kPasswordKeyFormat);
    key.insert(key.end(), password.begin(), password.end());
  } else {
    const size_t l = KeyLength(settings.algorithm);
    // The fill value matters only for byte 0; the random bytes overwrite all the others.
    key.assign(1 + l, kAesKeyFormat);
    if (!GetRandomBytes(key.data() + 1, static_cast<uint32_t>(l), true)) return NotSupported();
  }
  return ChangeEncryptionParameters(settings, key, parameters);
}

Common::Error ChangeEncryptionParameters(const KeyProtectionSettings& settings, const DataKey& key,
                                         EncryptionParameters& parameters) {
  if (!IsValidDataKey(key)) return Corrupted();
  // The key's own format decides here, not `settings.algorithm`. GenKey then compares the two, so
  // a 33-byte key with algorithm 1 is refused.
  if (key[0] == kAesKeyFormat) return GenKey(settings, key, parameters);
  if (key[0] == kLegacyPasswordKeyFormat) return NotSupported();
  // The digest is of the settings' password, not of the key's bytes.
  std::string password;
  if (!GetSinglePassword(settings, password)) return NotSupported();
  uint8_t salted_digest[20];
  // Four random salt bytes open the 20-byte array, leaving 16 for the MD5 digest. With the format
  // byte, the parameters come to 21 bytes.
  if (!GetRandomBytes(salted_digest, 4, false)) return NotSupported();
  Md5CryptDigest(salted_digest, Bytes(password));
  parameters.assign(1, kPasswordKeyFormat);
  parameters.insert(parameters.end(), std::begin(salted_digest), std::end(salted_digest));
  return Common::Error();
}

Common::Error GenKey(const KeyProtectionSettings& settings, const DataKey& key,
                     EncryptionParameters& parameters) {
  const size_t l = KeyLength(settings.algorithm);
  if (settings.protectors.empty() || key.size() != l + 1) return NotSupported();
  const std::span<const uint8_t> key_bytes(key.data() + 1, l);
  parameters.assign(1, kAesKeyFormat);
  bool any_password = false;
  for (const KeyProtector& protector : settings.protectors) {
    // The kind starts as certificate-only. PasswordBody changes it to 2 or 8, and a certificate
    // beside the password sets the low bit, giving 3 or 9.
    uint8_t kind = kCertificateKeyKind;
    std::vector<uint8_t> body;
    if (!protector.password.empty()) {
      any_password = true;
      if (Common::Error error = PasswordBody(settings, protector.password, key_bytes, kind, body);
          error.HasError()) {
        return error;
      }
      if (!protector.certificate.empty()) kind |= kCertificateBit;
    } else if (protector.certificate.empty()) {
      return NotSupported();
    } else {
      body.assign(key_bytes.begin(), key_bytes.end());
    }
    // Kind 1 carries this bit too, so the bare key and a password body take the same path through
    // the certificate.
    if (kind & kCertificateBit) {
      if (Common::Error error = EncryptToCertificate(protector.certificate, body); error.HasError())
        return error;
    }
    AppendRecord(parameters, kind, body);
  }
  // One check record serves all password protectors; with certificates alone, none is written.
  if (any_password) {
    if (Common::Error error = AppendCheckRecord(key_bytes, parameters); error.HasError())
      return error;
  }
  parameters.push_back(kRecordEndMarker);
  AppendChecksum(parameters);
  return Common::Error();
}

void AppendChecksum(EncryptionParameters& parameters) {
  // `c` equals CRC-32's running register after the contents. Feeding the register its own low byte
  // just shifts it right by 8, so once `c` is 0 the register is 0 and the CRC is 0xFFFFFFFF; more
  // zero bytes would change nothing. For c = 0x00012345 the suffix is 45 23 01, and for c = 0 it
  // is empty. `c` is computed once, before the first byte is appended.
  for (uint32_t c = ~static_cast<uint32_t>(
           crc32(0, parameters.data(), static_cast<uInt>(parameters.size())));
       c != 0; c >>= 8) {
    parameters.push_back(static_cast<uint8_t>(c));
  }
}

}  // namespace Crypto
