/*
 * Turns stored key parameters back into a data key, given a password or a certificate's private
 * key. CreateRecoverKeyProcessor picks a processor by the first parameter byte and runs its Init;
 * SetPassword then fills key_, which GetRecoveredKey copies out. Format 1 splits its parameters
 * into records, unwraps a candidate key from a password record and accepts it when it reproduces
 * the check record. Its SetPrivateKey either yields the key at once or swaps an encrypted password
 * record for a plain one, after which SetPassword must still run.
 */
#include "plugin/streams/crypt/key_recovery.h"

#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <cstring>
#include <span>

#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/foundation/errors/utf8.h"
#include "plugin/foundation/system/little_endian.h"
#include "plugin/streams/crypt/crypto_library.h"
#include "plugin/streams/crypt/internal/key_records.h"
#include "plugin/streams/crypt/internal/key_wrap.h"
#include "plugin/streams/crypt/key_derivation.h"

namespace Crypto {

namespace {

constexpr uint64_t kRecoverySite = 0x18E6B4D0A37C5F20;
// Two header bytes, 16 bytes that go into the check computation and the 4-byte check value: 2 + 16
// + 4 = 22.
constexpr size_t kCheckRecordBytes = 22;
constexpr size_t kLegacyParameterBytes = 5;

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

Common::Error Error(uint32_t code) { return MakeFileError(TARVO_ERROR_SITE(kRecoverySite), code); }

uint32_t Crc(std::span<const uint8_t> bytes) {
  return static_cast<uint32_t>(crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
}

using Record = std::vector<uint8_t>;

bool IsCheckRecord(const Record& record) {
  return record[0] == kCheckKind && record.size() == kCheckRecordBytes;
}

// L of a usable password record, or 0.
size_t PasswordKeyLength(const Record& record) {
  // The body holds a salt and a wrapped key of L bytes each, and a derived record adds four
  // parameter bytes. So L = 16, 24 or 32 means 34, 50 or 66 bytes in total for the SHA-256 kind
  // and 38, 54 or 70 for the derived kind. Other kinds leave l at 0.
  size_t l = 0;
  if (record[0] == kSha256PasswordKind) l = (record.size() - 2) / 2;
  if (record[0] == kDerivedPasswordKind && record.size() >= 6) l = (record.size() - 6) / 2;
  const size_t expected = record[0] == kSha256PasswordKind ? 2 * l + 2 : 2 * l + 6;
  if ((l == 16 || l == 24 || l == 32) && record.size() == expected) return l;
  return 0;
}

// Whether `key` (without its format byte) gives the check value of `check`.
bool MatchesCheck(std::span<const uint8_t> key, const Record& check) {
  uint8_t v[4];
  // A check value that cannot be computed counts as a mismatch.
  return internal::MakeCheckValue(key, std::span<const uint8_t, 16>(check.data() + 2, 16), v) &&
         std::memcmp(v, check.data() + 18, 4) == 0;
}

// K for a password record; false when the record's parameters are out of bounds.
bool DeriveForRecord(const Record& record, size_t l, std::span<const uint8_t> password,
                     uint8_t (&derived)[kDerivedKeyBytes]) {
  const std::span<const uint8_t> salt(record.data() + 2, l);
  if (record[0] == kSha256PasswordKind) return DeriveKeySha256(password, salt, derived);
  // Past the header, the salt and the wrapped key: for L = 16 the four parameters start at offset
  // 2 + 32 = 34. The caller must take l from PasswordKeyLength, which has matched it to the
  // record's size.
  const uint8_t* parameters = record.data() + 2 + 2 * l;
  if (parameters[3] != 0) return false;
  const int first = parameters[0];
  // Two zero bytes select PBKDF2, where the first parameter is the base-2 logarithm of the
  // iteration count: 3 gives 8 iterations. The bounds are tested before the shift, so an
  // out-of-range value does not reach it.
  if (parameters[1] == 0 && parameters[2] == 0) {
    return first >= 1 && first <= kMaxCostLog2 &&
           DeriveKeyPbkdf2(password, salt, 1u << first, derived);
  }
  const uint32_t r = parameters[1];
  const uint32_t p = parameters[2];
  if (!IsAcceptedScryptCost(first, r, p)) return false;
  return DeriveKeyScrypt(password, salt, uint64_t{1} << first, r, p, derived);
}

// Holds the key for the processors below. An empty key_ means not recovered; since a recovered key
// starts with its format byte, even an empty password leaves key_ non-empty. Private keys are
// refused unless a subclass overrides SetPrivateKey.
class RecoverKeyProcessorBase : public RecoverKeyProcessor {
 public:
  bool IsKeyRecovered() const override { return !key_.empty(); }
  Common::Error SetPrivateKey(const std::vector<uint8_t>&, const std::u16string&) override {
    return Error(kFileNotSupported);
  }
  Common::Error GetRecoveredKey(DataKey& key) const override {
    if (key_.empty()) return Error(kFileNotSupported);
    key = key_;
    return Common::Error();
  }

 protected:
  DataKey key_;
};

// The format byte, a 4-byte salt and a 16-byte digest: 1 + 4 + 16 = 21.
constexpr size_t kPasswordParameterBytes = 21;

bool Md5CryptMatches(const EncryptionParameters& parameters, std::span<const uint8_t> password) {
  // Md5CryptDigest gets the salt through the front of this buffer, so the stored one is copied in
  // first. The comparison then spans salt and digest together, 20 bytes.
  uint8_t salted_digest[20];
  std::memcpy(salted_digest, parameters.data() + 1, 4);
  Md5CryptDigest(salted_digest, password);
  return std::memcmp(salted_digest, parameters.data() + 1, sizeof(salted_digest)) == 0;
}

// Formats 0 and 2: the parameters hold a digest of the password, which is the key.
class PasswordDigestProcessor : public RecoverKeyProcessorBase {
 public:
  explicit PasswordDigestProcessor(size_t parameter_bytes) : parameter_bytes_(parameter_bytes) {}
  bool NeedsPassword() const override { return key_.empty(); }
  bool NeedsPrivateKey() const override { return false; }
  uint32_t GetKeyAlgorithm() const override { return 0; }
  Common::Error Init(const EncryptionParameters& parameters) override {
    // The exact length lets the subclasses read the digest at offset 1 with no further bounds
    // test.
    if (parameters.size() != parameter_bytes_) return Error(kFileCorrupted);
    parameters_ = parameters;
    return Common::Error();
  }
  Common::Error GetEncryptionParameters(EncryptionParameters& parameters) const override {
    parameters = parameters_;
    return Common::Error();
  }

 protected:
  EncryptionParameters parameters_;

 private:
  size_t parameter_bytes_;
};

// Format 0: the MD5-crypt digest of the password.
class Md5CryptProcessor final : public PasswordDigestProcessor {
 public:
  Md5CryptProcessor() : PasswordDigestProcessor(kPasswordParameterBytes) {}
  Common::Error SetPassword(const std::u16string& password) override {
    std::string utf8;
    Utf16ToUtf8(utf8, password.c_str(), UINT32_MAX);
    // Older writers hashed the low byte of each code unit.
    std::string low_bytes;
    // For U+00E4 this form holds the single byte E4 where UTF-8 has C3 A4; for ASCII text the two
    // forms are equal. The loop stops at the first NUL.
    for (const char16_t unit : password) {
      if (unit == 0) break;
      low_bytes.push_back(static_cast<char>(unit));
    }
    // UTF-8 is tried first. The key keeps the bytes of the form that matched, so one password can
    // give different keys under different parameters.
    for (const std::string* form : {&utf8, &low_bytes}) {
      const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(form->data()),
                                           form->size());
      if (!Md5CryptMatches(parameters_, bytes)) continue;
      key_.assign(1, kPasswordKeyFormat);
      key_.insert(key_.end(), bytes.begin(), bytes.end());
      return Common::Error();
    }
    return Error(kFileWrongPassword);
  }
};

// Format 2: the CRC-32 of the password's UTF-16LE bytes.
class Crc32Processor final : public PasswordDigestProcessor {
 public:
  Crc32Processor() : PasswordDigestProcessor(kLegacyParameterBytes) {}
  Common::Error SetPassword(const std::u16string& password) override {
    std::vector<uint8_t> bytes;
    // Low byte first whatever the host's byte order: U+00E4 becomes E4 00. A NUL unit does not end
    // the password here.
    for (const char16_t unit : password) {
      bytes.push_back(static_cast<uint8_t>(unit));
      bytes.push_back(static_cast<uint8_t>(unit >> 8));
    }
    if (Crc(bytes) != GetLittleEndian<uint32_t>(parameters_.data() + 1))
      return Error(kFileWrongPassword);
    key_.assign(1, kLegacyPasswordKeyFormat);
    key_.insert(key_.end(), bytes.begin(), bytes.end());
    return Common::Error();
  }
};

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* object) const { Free(object); }
};
using Pkcs12Ptr = std::unique_ptr<PKCS12, Deleter<PKCS12, PKCS12_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PkeyContextPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;

void FreeCertificates(STACK_OF(X509) * certificates) { sk_X509_pop_free(certificates, X509_free); }

// A certificate's private key, ready to decrypt, and the SHA-1 thumbprint of the certificate.
struct PrivateKey {
  PkeyContextPtr decryption;
  uint8_t thumbprint[kThumbprintBytes];
};

// Decoded in the module's library context, whose legacy provider knows the RC2 and 3DES of
// `openssl pkcs12 -legacy`.
Common::Error OpenContainer(const std::vector<uint8_t>& container, const std::u16string& password,
                            PrivateKey& opened) {
  OSSL_LIB_CTX* library = ModuleLibraryContext();
  if (library == nullptr) return Error(kFileNotSupported);
  // d2i_PKCS12 decodes into this object rather than a new one, which keeps the later parse in the
  // module's library context; an object made by d2i itself would belong to the default context.
  Pkcs12Ptr pkcs12(PKCS12_init_ex(NID_pkcs7_data, library, nullptr));
  if (!pkcs12) return Error(kFileNoMemory);
  const unsigned char* der = container.data();
  PKCS12* decoded = pkcs12.get();
  if (d2i_PKCS12(&decoded, &der, static_cast<long>(container.size())) == nullptr) {
    pkcs12.release();  // d2i frees what it reused on failure
    return Error(kFileCorrupted);
  }
  std::string utf8;
  Utf16ToUtf8(utf8, password.c_str(), UINT32_MAX);
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  STACK_OF(X509)* chain = nullptr;
  const int parsed =
      PKCS12_parse(pkcs12.get(), utf8.empty() ? nullptr : utf8.c_str(), &key, &certificate, &chain);
  // Ownership is taken before the result is looked at, so each exit below frees what the parse
  // returned.
  const PkeyPtr key_holder(key);
  const X509Ptr certificate_holder(certificate);
  FreeCertificates(chain);
  if (parsed != 1 || key == nullptr || certificate == nullptr) return Error(kFileCorrupted);
  // Given a null pointer, i2d_X509 allocates the buffer itself, hence the OPENSSL_free on either
  // outcome. The thumbprint is the SHA-1 of this whole DER encoding.
  unsigned char* certificate_der = nullptr;
  const int der_size = i2d_X509(certificate, &certificate_der);
  size_t digest_size = 0;
  const bool digested = der_size > 0 && EVP_Q_digest(library, "SHA1", nullptr, certificate_der,
                                                     static_cast<size_t>(der_size),
                                                     opened.thumbprint, &digest_size) == 1;
  OPENSSL_free(certificate_der);
  if (!digested || digest_size != kThumbprintBytes) return Error(kFileCorrupted);
  // The context holds its own reference to the key, so it stays usable after key_holder is
  // released on return.
  opened.decryption.reset(EVP_PKEY_CTX_new_from_pkey(library, key, nullptr));
  if (!opened.decryption || EVP_PKEY_decrypt_init(opened.decryption.get()) != 1)
    return Error(kFileCorrupted);
  return Common::Error();
}

// The body after the thumbprint, decrypted; empty when it does not decrypt to whole words.
std::vector<uint8_t> DecryptBody(EVP_PKEY_CTX* decryption, std::span<const uint8_t> cipher) {
  size_t size = 0;
  // The first call only asks for an upper bound on the output; the second reports the real length,
  // to which the vector is cut. With a 2048-bit RSA key that can be 256 bytes cut to 32.
  if (EVP_PKEY_decrypt(decryption, nullptr, &size, cipher.data(), cipher.size()) != 1) return {};
  std::vector<uint8_t> plain(size);
  if (EVP_PKEY_decrypt(decryption, plain.data(), &size, cipher.data(), cipher.size()) != 1)
    return {};
  plain.resize(size);
  if (plain.empty() || plain.size() % 4 != 0 || plain.size() > kMaxRecordBodyBytes) return {};
  return plain;
}

// Format 1: AES keys behind password and certificate records.
class CryptProcessor final : public RecoverKeyProcessorBase {
 public:
  Common::Error Init(const EncryptionParameters& parameters) override {
    // The CRC over everything, its own suffix included, must come to this constant; AppendChecksum
    // writes a suffix that makes it so.
    if (parameters.size() <= 7 || Crc(parameters) != 0xFFFFFFFF) return Error(kFileCorrupted);
    size_t at = 1;
    // Records run from offset 1 to the end marker. A size byte of 8 stands for 9 words, so a
    // record at 1 ends at 1 + 2 + 36 = 39. An end equal to the buffer size is refused too, since a
    // marker must follow. Records are appended, so Init belongs on a fresh processor.
    while (parameters[at] != kRecordEndMarker) {
      const size_t end = at + 2 + (static_cast<size_t>(parameters[at + 1]) + 1) * 4;
      if (end >= parameters.size()) return Error(kFileCorrupted);
      records_.emplace_back(parameters.begin() + static_cast<long>(at),
                            parameters.begin() + static_cast<long>(end));
      at = end;
    }
    return Common::Error();
  }
  bool NeedsPassword() const override {
    // Without a check record SetPassword could not tell a right key from a wrong one, so no
    // password is asked for.
    if (!key_.empty() || Check() == nullptr) return false;
    for (const Record& record : records_) {
      if (PasswordKeyLength(record) != 0) return true;
    }
    return false;
  }
  bool NeedsPrivateKey() const override {
    if (!key_.empty()) return false;
    for (const Record& record : records_) {
      // More than 22 bytes means that something follows the header and the 20-byte thumbprint, 2 +
      // 20 being equal to the check record's length.
      const uint8_t kind = record[0];
      if ((kind == kCertificateKeyKind || kind == (kSha256PasswordKind | kCertificateBit) ||
           kind == (kDerivedPasswordKind | kCertificateBit)) &&
          record.size() > kCheckRecordBytes) {
        return true;
      }
    }
    return false;
  }
  uint32_t GetKeyAlgorithm() const override {
    // The format byte is counted in: 17 gives (17 - 9) / 8 = 1, 25 gives 2 and 33 gives 3. Before
    // a key is recovered the assertion fires and 1 is returned.
    if (key_.size() == 17 || key_.size() == 25 || key_.size() == 33)
      return static_cast<uint32_t>((key_.size() - 9) / 8);
    SafeAssertFailed("!\"AES key length is unknown\"", __FILE__, __LINE__);
    return 1;
  }
  Common::Error SetPassword(const std::u16string& password) override {
    const Record* check = Check();
    if (check == nullptr) return Error(kFileWrongPassword);
    std::string utf8;
    Utf16ToUtf8(utf8, password.c_str(), UINT32_MAX);
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(utf8.data()),
                                         utf8.size());
    // Password records are tried in stored order and the first whose unwrapped key fits the check
    // record wins, so several passwords can protect one key. Records with refused parameters are
    // skipped, and key_ is written on success only.
    for (const Record& record : records_) {
      const size_t l = PasswordKeyLength(record);
      uint8_t derived[kDerivedKeyBytes];
      if (l == 0 || !DeriveForRecord(record, l, bytes, derived)) continue;
      const std::vector<uint8_t> candidate =
          internal::UnwrapKey(derived, std::span<const uint8_t>(record.data() + 2, l),
                              std::span<const uint8_t>(record.data() + 2 + l, l));
      if (candidate.empty() || !MatchesCheck(candidate, *check)) continue;
      key_.assign(1, kAesKeyFormat);
      key_.insert(key_.end(), candidate.begin(), candidate.end());
      return Common::Error();
    }
    return Error(kFileWrongPassword);
  }
  Common::Error SetPrivateKey(const std::vector<uint8_t>& container,
                              const std::u16string& password) override {
    PrivateKey opened;
    if (Common::Error error = OpenContainer(container, password, opened); error.HasError())
      return error;
    for (Record& record : records_) {
      if ((record[0] & kCertificateBit) == 0 || record.size() <= kCheckRecordBytes ||
          std::memcmp(record.data() + 2, opened.thumbprint, kThumbprintBytes) != 0)
        continue;
      const std::vector<uint8_t> plain = DecryptBody(
          opened.decryption.get(), std::span<const uint8_t>(record.data() + 2 + kThumbprintBytes,
                                                            record.size() - 2 - kThumbprintBytes));
      if (plain.empty()) continue;
      if (record[0] == kCertificateKeyKind) {
        if (plain.size() != 16 && plain.size() != 24 && plain.size() != 32) continue;
        key_.assign(1, kAesKeyFormat);
        key_.insert(key_.end(), plain.begin(), plain.end());
        return Common::Error();
      }
      // The password record it protected, for a later SetPassword.
      Record opened_record = {static_cast<uint8_t>(record[0] & ~kCertificateBit),
                              static_cast<uint8_t>(plain.size() / 4 - 1)};
      opened_record.insert(opened_record.end(), plain.begin(), plain.end());
      // Replaced in place, so the order of the records holds. Kind 9 with 36 decrypted bytes
      // becomes kind 8 with size byte 36 / 4 - 1 = 8. key_ stays empty, and the cleared bit makes
      // another call pass over this record.
      record = std::move(opened_record);
      return Common::Error();
    }
    return Error(kFileWrongPassword);
  }
  Common::Error GetEncryptionParameters(EncryptionParameters& parameters) const override {
    // Built from the current records, so a password record opened by SetPrivateKey is written in
    // its plain form. The checksum goes last because it covers the bytes before it.
    parameters.assign(1, kAesKeyFormat);
    for (const Record& record : records_)
      parameters.insert(parameters.end(), record.begin(), record.end());
    parameters.push_back(kRecordEndMarker);
    AppendChecksum(parameters);
    return Common::Error();
  }

  // The first check record, or null. The pointer leads into records_ and must not outlive the
  // processor.
  const Record* Check() const {
    for (const Record& record : records_) {
      if (IsCheckRecord(record)) return &record;
    }
    return nullptr;
  }

 private:
  std::vector<Record> records_;  // whole records, kind and size byte included
};

}  // namespace

Common::Error CreateRecoverKeyProcessor(const EncryptionParameters& parameters,
                                        std::unique_ptr<RecoverKeyProcessor>& processor) {
  processor.reset();
  if (parameters.empty()) return Error(kFileCorrupted);
  std::unique_ptr<RecoverKeyProcessor> created;
  switch (parameters[0]) {
    case kAesKeyFormat:
      created = std::make_unique<CryptProcessor>();
      break;
    case kLegacyPasswordKeyFormat:
      created = std::make_unique<Crc32Processor>();
      break;
    case kPasswordKeyFormat:
      created = std::make_unique<Md5CryptProcessor>();
      break;
    default:
      return Error(kFileCorrupted);
  }
  if (Common::Error error = created->Init(parameters); error.HasError()) return error;
  // Handed over only after Init has succeeded, so a caller does not get a half-initialised
  // processor.
  processor = std::move(created);
  return Common::Error();
}

Common::Error RecoverKey(std::vector<uint8_t>& data, const std::u16string& password) {
  std::unique_ptr<RecoverKeyProcessor> processor;
  if (Common::Error error = CreateRecoverKeyProcessor(data, processor); error.HasError())
    return error;
  if (!processor->IsKeyRecovered()) {
    // Parameters with only certificate records, or without a check record, end here.
    if (!processor->NeedsPassword()) return Error(kFileNotSupported);
    if (Common::Error error = processor->SetPassword(password); error.HasError()) return error;
    if (!processor->IsKeyRecovered()) return Error(kFileNotSupported);
  }
  // data is first written here, so earlier failures leave the caller's parameters intact.
  return processor->GetRecoveredKey(data);
}

Common::Error OpenWithPassword(EncryptedObjectOpener& opener, const std::u16string& password) {
  if (!opener.IsEncrypted()) return Common::Error();
  // Carries the parameters into RecoverKey and the key out of it, which is why the same vector
  // goes to SetRecoveredKey.
  std::vector<uint8_t> data;
  if (Common::Error error = opener.GetKeyInformation(data); error.HasError()) return error;
  if (Common::Error error = RecoverKey(data, password); error.HasError()) return error;
  return opener.SetRecoveredKey(data);
}

Common::Error ValidateRecoveredKey(const EncryptionParameters& parameters, const DataKey& key) {
  if (parameters.empty() || key.empty() || parameters[0] != key[0]) return Error(kFileCorrupted);
  if (key[0] == kAesKeyFormat) {
    if (key.size() != 17 && key.size() != 25 && key.size() != 33) return Error(kFileCorrupted);
    // A key of the right length is not yet the right key: the check record tells.
    CryptProcessor processor;
    if (processor.Init(parameters).HasError()) return Common::Error();
    const Record* check = processor.Check();
    if (check != nullptr &&
        !MatchesCheck(std::span<const uint8_t>(key.data() + 1, key.size() - 1), *check))
      return Error(kFileWrongPassword);
    return Common::Error();
  }
  if (key[0] == kLegacyPasswordKeyFormat) {
    if (parameters.size() != kLegacyParameterBytes) return Error(kFileCorrupted);
    // The key is the format byte followed by the UTF-16LE password, so the CRC starts at its
    // second byte, the same span that Crc32Processor hashed.
    if (Crc(std::span<const uint8_t>(key.data() + 1, key.size() - 1)) !=
        GetLittleEndian<uint32_t>(parameters.data() + 1)) {
      return Error(kFileWrongPassword);
    }
    return Common::Error();
  }
  if (key[0] == kPasswordKeyFormat) {
    if (parameters.size() != kPasswordParameterBytes) return Error(kFileCorrupted);
    if (!Md5CryptMatches(parameters, std::span<const uint8_t>(key.data() + 1, key.size() - 1)))
      return Error(kFileWrongPassword);
    return Common::Error();
  }
  // Reached when both first bytes agree on a format that is not known here.
  return Error(kFileCorrupted);
}

}  // namespace Crypto
