/*
 * Checks key generation and its parameter format from several sides. Generated parameters are
 * walked record by record, fed back through RecoverKey, and in one case decrypted by the openssl
 * command-line tool, so that test needs the tool on the path. Other tests go through refused
 * settings, malformed keys, the checksum suffix and a failing random source. Certificates come
 * from the CRYPT_TESTDATA_DIR directory, and Settings supplies cheap derivation costs.
 */
#include "plugin/streams/crypt/data_key.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/testing/file_testing.h"
#include "plugin/foundation/text/random_bytes.h"
#include "plugin/streams/crypt/key_recovery.h"

namespace {

using Crypto::DataKey;
using Crypto::EncryptionParameters;
using Crypto::KeyProtectionSettings;
using Crypto::KeyProtector;
using Bytes = std::vector<uint8_t>;

Bytes Fixture(const std::string& name) {
  // A file that cannot be opened yields an empty vector, not a failure here; a certificate-only
  // protector built from it is then refused by GenerateKey.
  std::ifstream in(std::string(CRYPT_TESTDATA_DIR) + "/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint32_t Crc(const Bytes& bytes) {
  return static_cast<uint32_t>(crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
}

// Fast derivations: the tests are about formats, not cost.
KeyProtectionSettings Settings(uint32_t algorithm, int32_t kdf,
                               std::vector<KeyProtector> protectors) {
  KeyProtectionSettings settings;
  settings.algorithm = algorithm;
  settings.kdf = kdf;
  // Both costs are exponents: 16 PBKDF2 iterations, and N = 16 for scrypt. The values 4, 2, 2
  // reappear in the bytes that WritesTheDerivationParameters expects.
  settings.iterations_log2 = 4;
  settings.scrypt_log_n = 4;
  settings.scrypt_r = 2;
  settings.scrypt_p = 2;
  settings.protectors = std::move(protectors);
  return settings;
}

struct Record {
  uint8_t kind;
  size_t body_size;
};

// The records of format-1 parameters, checked for layout on the way.
std::vector<Record> Records(const EncryptionParameters& parameters) {
  std::vector<Record> records;
  // Starts behind the format byte.
  size_t at = 1;
  // 0xFF counts as the end marker only where a kind is due; the same value inside a body is
  // stepped over.
  while (at < parameters.size() && parameters[at] != 0xFF) {
    const size_t body = (static_cast<size_t>(parameters[at + 1]) + 1) * 4;
    records.push_back({parameters[at], body});
    at += 2 + body;
  }
  // Fails when the walk runs off the end without meeting the marker, for instance because a size
  // byte was wrong.
  EXPECT_LT(at, parameters.size());
  EXPECT_LE(parameters.size() - at - 1, 4u);  // the suffix
  return records;
}

TEST(GenerateKey, PasswordProtectorsRecoverTheKeyForEveryAlgorithmAndDerivation) {
  const Bytes certificate = Fixture("rsa2048_cert.der");
  for (uint32_t algorithm = 1; algorithm <= 3; ++algorithm) {
    for (int32_t kdf = 0; kdf <= 2; ++kdf) {
      SCOPED_TRACE(testing::Message() << "algorithm " << algorithm << " kdf " << kdf);
      const size_t l = 8 + 8 * algorithm;
      // Iterated SHA-256 has its own kind and no derivation bytes. For algorithm 3 its body is 64
      // bytes, against 68 for PBKDF2 and scrypt.
      const uint8_t password_kind = kdf == 0 ? 2 : 8;
      const size_t password_body = kdf == 0 ? 2 * l : 2 * l + 4;
      // A certificate body is 276 bytes whatever it encrypts: a 20-byte thumbprint and 256 bytes
      // of RSA-2048 ciphertext. The {4, 20} check record is expected wherever a password is set.
      // Rows with a certificate list no passwords, since opening those records takes the private
      // key.
      const struct {
        const char* label;
        std::vector<KeyProtector> protectors;
        std::vector<Record> records;
        std::vector<std::u16string> passwords;  // each recovers the key
      } kCases[] = {
          {"password", {{{}, u"secret"}}, {{password_kind, password_body}, {4, 20}}, {u"secret"}},
          {"certificate only", {{certificate, u""}}, {{1, 276}}, {}},
          {"password and certificate",
           {{certificate, u"secret"}},
           {{static_cast<uint8_t>(password_kind | 1), 276}, {4, 20}},
           {}},
          {"two protectors",
           {{{}, u"first"}, {{}, u"sëcond"}},
           {{password_kind, password_body}, {password_kind, password_body}, {4, 20}},
           {u"first", u"sëcond"}},
      };
      for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        DataKey key;
        EncryptionParameters parameters;
        ASSERT_FALSE(Crypto::GenerateKey(Settings(algorithm, kdf, c.protectors), key, parameters)
                         .HasError());
        EXPECT_EQ(key.size(), l + 1);
        EXPECT_EQ(key[0], 1);
        EXPECT_EQ(parameters[0], 1);
        EXPECT_EQ(Crc(parameters), 0xFFFFFFFFu);
        const std::vector<Record> records = Records(parameters);
        ASSERT_EQ(records.size(), c.records.size());
        for (size_t i = 0; i < records.size(); ++i) {
          EXPECT_EQ(records[i].kind, c.records[i].kind);
          EXPECT_EQ(records[i].body_size, c.records[i].body_size);
        }
        for (const std::u16string& password : c.passwords) {
          // RecoverKey replaces the parameters in its argument by the key, so each password gets a
          // fresh copy.
          Bytes data = parameters;
          ASSERT_FALSE(Crypto::RecoverKey(data, password).HasError());
          EXPECT_EQ(data, key);
        }
        // Runs for the certificate-only row too, whose parameters hold no check record.
        EXPECT_FALSE(Crypto::ValidateRecoveredKey(parameters, key).HasError());
      }
    }
  }
}

TEST(GenerateKey, WritesTheDerivationParameters) {
  // PBKDF2 stores its exponent and three zeros; scrypt stores log2 N, r, p and one zero. Algorithm
  // 3 makes L 32, so these bytes start at 3 + 32 + 32 = 67.
  for (const auto& [kdf, expected] : {std::pair{1, Bytes{4, 0, 0, 0}}, {2, Bytes{4, 2, 2, 0}}}) {
    SCOPED_TRACE(kdf);
    DataKey key;
    EncryptionParameters parameters;
    ASSERT_FALSE(Crypto::GenerateKey(Settings(3, kdf, {{{}, u"pw"}}), key, parameters).HasError());
    // 0x01, kind 8, size byte, salt (32), wrapped key (32), the four parameter bytes.
    EXPECT_EQ(Bytes(parameters.begin() + 67, parameters.begin() + 71), expected);
  }
}

// An independent decoder reads the record. Neither side names a padding mode, so the test also
// depends on EncryptToCertificate keeping OpenSSL's default for RSA, which pkeyutl uses as well.
TEST(GenerateKey, CertificateRecordOpensWithTheOpensslTool) {
  file_testing::TempDir dir;
  DataKey key;
  EncryptionParameters parameters;
  ASSERT_FALSE(
      Crypto::GenerateKey(Settings(2, 1, {{Fixture("rsa2048_cert.der"), u""}}), key, parameters)
          .HasError());
  // 0x01, kind 1, size byte 68, thumbprint (20), 256 bytes of RSA ciphertext.
  ASSERT_EQ(parameters[2], 68);
  // The ciphertext starts at 3 + 20 = 23 and ends at 23 + 256 = 279.
  file_testing::WriteFileBytes(dir / "cipher",
                               std::string(parameters.begin() + 23, parameters.begin() + 279));
  ASSERT_EQ(
      std::system(("openssl pkeyutl -decrypt -inkey " CRYPT_TESTDATA_DIR "/rsa2048_key.pem -in " +
                   dir / "cipher" + " -out " + dir / "plain")
                      .c_str()),
      0);
  // The plaintext is the key without its format byte, 24 bytes for algorithm 2.
  EXPECT_EQ(file_testing::ReadFileBytes(dir / "plain"), std::string(key.begin() + 1, key.end()));
}

TEST(GenerateKey, RefusesWhatItCannotServe) {
  const Bytes certificate = Fixture("rsa2048_cert.der");
  // Takes the settings by value, so a row's change never reaches `base` or another row.
  auto with = [](KeyProtectionSettings settings, auto change) {
    change(settings);
    return settings;
  };
  // Scrypt with one password, which would be accepted as it stands, so each refusal comes from the
  // row's own change. The iteration rows also switch to kdf 1, because scrypt ignores that field.
  const KeyProtectionSettings base = Settings(3, 2, {{{}, u"pw"}});
  const struct {
    const char* label;
    KeyProtectionSettings settings;
    uint32_t code;
  } kCases[] = {
      {"algorithm 4", with(base, [](auto& s) { s.algorithm = 4; }), kFileNotSupported},
      {"no protectors", with(base, [](auto& s) { s.protectors.clear(); }), kFileNotSupported},
      {"empty protector", with(base, [](auto& s) { s.protectors = {{}}; }), kFileNotSupported},
      {"kdf 3", with(base, [](auto& s) { s.kdf = 3; }), kFileNotSupported},
      {"iterations 2^0", with(base, [](auto& s) { s.kdf = 1, s.iterations_log2 = 0; }),
       kFileNotSupported},
      {"iterations 2^25", with(base, [](auto& s) { s.kdf = 1, s.iterations_log2 = 25; }),
       kFileNotSupported},
      {"scrypt log N 0", with(base, [](auto& s) { s.scrypt_log_n = 0; }), kFileNotSupported},
      {"scrypt log N 25", with(base, [](auto& s) { s.scrypt_log_n = 25; }), kFileNotSupported},
      {"scrypt r 0", with(base, [](auto& s) { s.scrypt_r = 0; }), kFileNotSupported},
      {"scrypt p 0", with(base, [](auto& s) { s.scrypt_p = 0; }), kFileNotSupported},
      {"scrypt r p above 2^(24 - log N)",
       with(base,
            [](auto& s) { s.scrypt_log_n = 20, s.scrypt_r = 17, s.scrypt_p = 1; }),  // 16 fits
       kFileNotSupported},
      {"password key, two protectors",
       with(base,
            [](auto& s) {
              // A password key can hold just one password, so GetSinglePassword wants exactly one
              // protector.
              s.algorithm = 0, s.protectors = {{{}, u"a"}, {{}, u"b"}};
            }),
       kFileNotSupported},
      {"password key with a certificate",
       with(base,
            [&](auto& s) {
              // The password alone would do; it is the certificate beside it that causes the
              // refusal.
              s.algorithm = 0, s.protectors = {{certificate, u"a"}};
            }),
       kFileNotSupported},
      {"certificate that does not decode",
       with(base,
            [](auto& s) {
              // These bytes do not parse as an X.509 certificate, which counts as bad data rather
              // than an unsupported setting, hence the different code.
              s.protectors = {{Bytes(100, 0x30), u""}};
            }),
       kFileCorrupted},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    DataKey key;
    EncryptionParameters parameters;
    EXPECT_EQ(Crypto::GenerateKey(c.settings, key, parameters).GetCode(), c.code);
  }
}

TEST(ChangeEncryptionParameters, RefusesBadKeysAndStartsAfresh) {
  const KeyProtectionSettings settings = Settings(3, 0, {{{}, u"pw"}});
  // Leftover contents, to show that a successful call replaces them instead of appending.
  EncryptionParameters parameters = {9, 9, 9};
  // Twenty bytes of value 1: the AES format with a length that is none of 17, 25 and 33.
  EXPECT_EQ(Crypto::ChangeEncryptionParameters(settings, DataKey(20, 1), parameters).GetCode(),
            kFileCorrupted);
  // Braces make this three bytes, a legacy password key: valid as a key, but no new parameters can
  // be written for it.
  EXPECT_EQ(Crypto::ChangeEncryptionParameters(settings, DataKey{2, 'a', 0}, parameters).GetCode(),
            kFileNotSupported);
  // A 33-byte AES-256 key with fixed contents; only the format byte still has to be set.
  DataKey key(33, 7);
  key[0] = 1;
  ASSERT_FALSE(Crypto::ChangeEncryptionParameters(settings, key, parameters).HasError());
  EXPECT_EQ(parameters[0], 1);
  Bytes data = parameters;
  ASSERT_FALSE(Crypto::RecoverKey(data, u"pw").HasError());
  EXPECT_EQ(data, key);
}

TEST(IsValidDataKey, AcceptsTheKnownFormats) {
  EXPECT_FALSE(Crypto::IsValidDataKey({}));
  EXPECT_TRUE(Crypto::IsValidDataKey({0}));
  EXPECT_TRUE(Crypto::IsValidDataKey({2, 1, 2, 3}));
  EXPECT_FALSE(Crypto::IsValidDataKey({3}));
  for (size_t size = 1; size <= 40; ++size) {
    // Every byte is 1, so the format is AES at each size and the length alone decides.
    DataKey key(size, 1);
    EXPECT_EQ(Crypto::IsValidDataKey(key), size == 17 || size == 25 || size == 33) << size;
  }
}

TEST(AppendChecksum, DropsHighZeroBytesAndLeavesCrcAllOnes) {
  // Find contents whose complemented CRC has one, two and three zero high bytes.
  std::vector<size_t> suffix_sizes;
  // Tries three varying content bytes until each suffix length has turned up once. A 2-byte suffix
  // comes about once in 65536 tries and a 1-byte one about once in 2^24, so the final check asks
  // for three lengths only.
  for (uint32_t i = 0; i < (1u << 24) && suffix_sizes.size() < 4; ++i) {
    Bytes parameters = {1, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8),
                        static_cast<uint8_t>(i >> 16), 0xFF};
    const uint32_t c = ~Crc(parameters);
    const size_t expected = c == 0 ? 0 : c < 0x100 ? 1 : c < 0x10000 ? 2 : c < 0x1000000 ? 3 : 4;
    // Four bytes is by far the commonest length, so only the first try may stand for it.
    if (expected == 4 && i > 0) continue;
    if (std::find(suffix_sizes.begin(), suffix_sizes.end(), expected) != suffix_sizes.end())
      continue;
    if (expected < 2 && suffix_sizes.size() < 3) continue;  // 1 and 0 are too rare to wait for
    Crypto::AppendChecksum(parameters);
    EXPECT_EQ(parameters.size(), 5 + expected);
    EXPECT_EQ(Crc(parameters), 0xFFFFFFFFu);
    suffix_sizes.push_back(expected);
  }
  EXPECT_GE(suffix_sizes.size(), 3u);
}

// Fails the way getrandom does: -1 with the reason in errno.
ssize_t FailingGetrandom(void*, size_t, unsigned int) {
  errno = EIO;
  return -1;
}

TEST(GenerateKey, FailsWhenTheRandomSourceFails) {
  const GetrandomFunction previous = TEST_SetGetrandom(&FailingGetrandom);
  DataKey key;
  EncryptionParameters parameters;
  const uint32_t code =
      Crypto::GenerateKey(Settings(3, 0, {{{}, u"pw"}}), key, parameters).GetCode();
  // Restored before the check, and no ASSERT stands in between, so later tests get the previous
  // source back whatever the result.
  TEST_SetGetrandom(previous);
  EXPECT_EQ(code, kFileNotSupported);
}

}  // namespace
