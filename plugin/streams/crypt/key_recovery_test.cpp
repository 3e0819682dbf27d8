/*
 * Exercises key recovery from the outside: parameters made by Crypto::GenerateKey go through a
 * processor or RecoverKey, and the key that comes back is compared with the generated one.
 * Refusals are checked by error code, on inputs that are cut, have bits flipped, or are rewritten
 * under a new checksum. Certificate cases read fixture files from CRYPT_TESTDATA_DIR, which must
 * hold the certificate and both containers. The tests share no mutable state, so their order does
 * not matter.
 */
#include "plugin/streams/crypt/key_recovery.h"

#include <gtest/gtest.h>
#include <openssl/pkcs12.h>
#include <zlib.h>

#include <fstream>
#include <iterator>

#include "plugin/file/model/file_error_codes.h"

namespace {

using Crypto::DataKey;
using Crypto::EncryptionParameters;
using Bytes = std::vector<uint8_t>;

// The costs are low, 2^3 = 8 iterations and a scrypt N of 2^4 = 16, so a derivation takes little
// time. Each protector pairs a certificate with a password, and either may be empty.
Crypto::KeyProtectionSettings RecoverySettings(uint32_t algorithm, int32_t kdf,
                                               std::vector<Crypto::KeyProtector> protectors) {
  Crypto::KeyProtectionSettings settings;
  settings.algorithm = algorithm;
  settings.kdf = kdf;
  settings.iterations_log2 = 3;
  settings.scrypt_log_n = 4;
  settings.scrypt_r = 2;
  settings.protectors = std::move(protectors);
  return settings;
}

struct Generated {
  DataKey key;
  EncryptionParameters parameters;
};

Generated Generate(const Crypto::KeyProtectionSettings& settings) {
  Generated out;
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot stand
  // in a function that returns one.
  EXPECT_FALSE(Crypto::GenerateKey(settings, out.key, out.parameters).HasError());
  return out;
}

// The parameters with the suffix cut and recomputed after `change`.
EncryptionParameters Rewritten(EncryptionParameters parameters, size_t body_end,
                               const std::function<void(EncryptionParameters&)>& change) {
  // body_end is the number of bytes kept: 1 keeps the format byte alone, 39 also a 38-byte record.
  // The new checksum matters, since otherwise Init would refuse the bytes for their CRC before it
  // got to the condition under test.
  parameters.resize(body_end);
  change(parameters);
  Crypto::AppendChecksum(parameters);
  return parameters;
}

Bytes RecoveryFixture(const std::string& name) {
  // A file that cannot be opened gives an empty vector and no failure here; the test that uses it
  // fails later instead.
  std::ifstream in(std::string(CRYPT_TESTDATA_DIR) + "/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(CreateRecoverKeyProcessor, RefusesParametersThatDoNotParse) {
  const Generated generated = Generate(RecoverySettings(1, 0, {{{}, u"pw"}}));
  // The format byte and the end marker only. With a suffix of at most 4 bytes this stays under the
  // 8 bytes that Init requires.
  EncryptionParameters bare = {1, 0xFF};
  Crypto::AppendChecksum(bare);
  const struct {
    const char* label;
    EncryptionParameters parameters;
  } kCases[] = {
      {"empty", {}},
      {"unknown format", {7, 1, 2, 3, 4}},
      {"legacy of 4 bytes", {2, 1, 2, 3}},
      {"no records, 6 bytes or less", bare},
      {"record running to the end", Rewritten(generated.parameters, 1,
                                              [](auto& p) {
                                                // A size byte of 200 claims 201 words, so the record
                                                // would end at 1 + 2 + 804 = 807, far past the
                                                // buffer. The checksum is valid, so it is the bounds
                                                // test that refuses it.
                                                p.insert(p.end(), {4, 200, 1, 2, 3, 4, 5, 6});
                                              })},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    std::unique_ptr<Crypto::RecoverKeyProcessor> processor;
    EXPECT_EQ(Crypto::CreateRecoverKeyProcessor(c.parameters, processor).GetCode(), kFileCorrupted);
    EXPECT_EQ(processor, nullptr);
  }
  // A flipped bit anywhere, suffix included.
  for (size_t bit = 0; bit < generated.parameters.size() * 8; bit += 5) {
    EncryptionParameters flipped = generated.parameters;
    // A step of 5 bits touches each byte at least once and varies the bit position. Flipping bit 0
    // of the first byte turns format 1 into 0, which fails on its length; flips further on fail
    // the CRC.
    flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    std::unique_ptr<Crypto::RecoverKeyProcessor> processor;
    EXPECT_EQ(Crypto::CreateRecoverKeyProcessor(flipped, processor).GetCode(), kFileCorrupted)
        << bit;
  }
}

TEST(RecoverKey, WrongPasswordIsIncorrect) {
  for (const int32_t kdf : {0, 1, 2}) {
    SCOPED_TRACE(kdf);
    const Generated generated = Generate(RecoverySettings(3, kdf, {{{}, u"right"}}));
    Bytes data = generated.parameters;
    EXPECT_EQ(Crypto::RecoverKey(data, u"wrong").GetCode(), kFileWrongPassword);
    // A failed recovery must leave the parameters in place, so that the caller can try again with
    // another password.
    EXPECT_EQ(data, generated.parameters);
  }
}

TEST(RecoverKey, NeedsACheckRecordAndUsableRecords) {
  const Generated generated = Generate(RecoverySettings(1, 1, {{{}, u"pw"}}));
  // 0x01, kind 8 record of 2 + 36 bytes, check record of 22, 0xFF.
  ASSERT_EQ(generated.parameters[1], 8);
  // 1 + 38 = 39 bytes keep the format byte and the password record; the check record is cut off
  // and a new end marker added.
  const EncryptionParameters no_check =
      Rewritten(generated.parameters, 39, [](auto& p) { p.push_back(0xFF); });
  std::unique_ptr<Crypto::RecoverKeyProcessor> processor;
  ASSERT_FALSE(Crypto::CreateRecoverKeyProcessor(no_check, processor).HasError());
  EXPECT_FALSE(processor->NeedsPassword());
  // The processor reports a wrong password, while RecoverKey below asks NeedsPassword first and so
  // reports the format as not supported.
  EXPECT_EQ(processor->SetPassword(u"pw").GetCode(), kFileWrongPassword);
  Bytes data = no_check;
  EXPECT_EQ(Crypto::RecoverKey(data, u"pw").GetCode(), kFileNotSupported);

  // A derivation parameter block whose fourth byte is set is never used. Cut by the layout, not
  // from the end: the checksum suffix can be shorter than 4 bytes.
  const auto up_to_check = [&](uint8_t fourth_parameter_byte) {
    return Rewritten(generated.parameters, 39 + 22, [&](auto& p) {
      // The last byte of the password record: its parameters start at 1 + 2 + 32 = 35, so the
      // fourth is at 38.
      p[38] = fourth_parameter_byte;
      p.push_back(0xFF);
    });
  };
  data = up_to_check(0);
  ASSERT_FALSE(Crypto::RecoverKey(data, u"pw").HasError());  // the rewrite alone keeps it usable
  EXPECT_EQ(data, generated.key);
  data = up_to_check(1);
  // NeedsPassword judges the record by its length and still says yes. The derivation then refuses
  // the parameters, so the result is a wrong password and not an unsupported format.
  EXPECT_EQ(Crypto::RecoverKey(data, u"pw").GetCode(), kFileWrongPassword);
}

TEST(RecoverKey, CertificateRecordsNeedThePrivateKey) {
  // A certificate with an empty password gives a record that holds the key itself, so no password
  // can help.
  const Generated generated =
      Generate(RecoverySettings(3, 0, {{RecoveryFixture("rsa2048_cert.der"), u""}}));
  std::unique_ptr<Crypto::RecoverKeyProcessor> processor;
  ASSERT_FALSE(Crypto::CreateRecoverKeyProcessor(generated.parameters, processor).HasError());
  EXPECT_TRUE(processor->NeedsPrivateKey());
  EXPECT_FALSE(processor->NeedsPassword());
  Bytes data = generated.parameters;
  EXPECT_EQ(Crypto::RecoverKey(data, u"pw").GetCode(), kFileNotSupported);
}

std::unique_ptr<Crypto::RecoverKeyProcessor> Processor(const EncryptionParameters& parameters) {
  std::unique_ptr<Crypto::RecoverKeyProcessor> processor;
  // On failure the returned pointer is null, and callers dereference it without a test of their
  // own.
  EXPECT_FALSE(Crypto::CreateRecoverKeyProcessor(parameters, processor).HasError());
  return processor;
}

// Containers made by the openssl tool (testdata/make_fixtures.sh), current and legacy encryption.
constexpr const char* kContainers[] = {"rsa2048.p12", "rsa2048_legacy.p12"};

TEST(SetPrivateKey, CertificateRecordGivesTheKey) {
  for (const char* container : kContainers) {
    SCOPED_TRACE(container);
    const Generated generated =
        Generate(RecoverySettings(2, 1, {{RecoveryFixture("rsa2048_cert.der"), u""}}));  // AES-192
    auto processor = Processor(generated.parameters);
    ASSERT_TRUE(processor->NeedsPrivateKey());
    ASSERT_FALSE(processor->SetPrivateKey(RecoveryFixture(container), u"fixture").HasError());
    // No SetPassword call is needed: the decrypted record body is the key.
    EXPECT_TRUE(processor->IsKeyRecovered());
    EXPECT_FALSE(processor->NeedsPrivateKey());
    DataKey key;
    ASSERT_FALSE(processor->GetRecoveredKey(key).HasError());
    EXPECT_EQ(key, generated.key);
  }
}

TEST(SetPrivateKey, OpensThePasswordRecordBehindACertificate) {
  for (const char* container : kContainers) {
    SCOPED_TRACE(container);
    // Certificate and password together give a password record encrypted to the certificate, so
    // both are needed, the private key first.
    const Generated generated =
        Generate(RecoverySettings(3, 1, {{RecoveryFixture("rsa2048_cert.der"), u"pw"}}));
    auto processor = Processor(generated.parameters);
    EXPECT_FALSE(processor->NeedsPassword());  // the password record is still encrypted
    EXPECT_EQ(processor->SetPassword(u"pw").GetCode(), kFileWrongPassword);
    ASSERT_FALSE(processor->SetPrivateKey(RecoveryFixture(container), u"fixture").HasError());
    // The private key has only uncovered the password record; the key itself is still wrapped.
    EXPECT_FALSE(processor->IsKeyRecovered());
    ASSERT_TRUE(processor->NeedsPassword());

    // Kind 9 became kind 8, written with a new suffix.
    EncryptionParameters rebuilt;
    ASSERT_FALSE(processor->GetEncryptionParameters(rebuilt).HasError());
    EXPECT_EQ(generated.parameters[1], 9);
    EXPECT_EQ(rebuilt[1], 8);
    // The same residue that Init demands, so the rebuilt parameters can be parsed again.
    EXPECT_EQ(crc32(0, rebuilt.data(), static_cast<uInt>(rebuilt.size())), 0xFFFFFFFFu);

    EXPECT_EQ(processor->SetPassword(u"wrong").GetCode(), kFileWrongPassword);
    ASSERT_FALSE(processor->SetPassword(u"pw").HasError());
    DataKey key;
    ASSERT_FALSE(processor->GetRecoveredKey(key).HasError());
    EXPECT_EQ(key, generated.key);
    // The rebuilt parameters recover by password alone.
    EXPECT_FALSE(Crypto::RecoverKey(rebuilt, u"pw").HasError());
    EXPECT_EQ(rebuilt, generated.key);
  }
}

TEST(SetPrivateKey, RefusesWhatDoesNotOpen) {
  const Generated certificate =
      Generate(RecoverySettings(3, 1, {{RecoveryFixture("rsa2048_cert.der"), u""}}));
  const Generated password_only = Generate(RecoverySettings(3, 1, {{{}, u"pw"}}));
  Bytes cut = RecoveryFixture("rsa2048.p12");
  // Half a container makes the DER decoding fail, whereas a wrong password gets past decoding and
  // fails in the parse.
  cut.resize(cut.size() / 2);
  const struct {
    const char* label;
    EncryptionParameters parameters;
    Bytes container;
    std::u16string password;
    uint32_t code;
  } cases[] = {
      {"wrong container password", certificate.parameters, RecoveryFixture("rsa2048.p12"), u"nope",
       kFileCorrupted},
      {"legacy, wrong password", certificate.parameters, RecoveryFixture("rsa2048_legacy.p12"), u"",
       kFileCorrupted},
      {"cut container", certificate.parameters, cut, u"fixture", kFileCorrupted},
      {"no certificate record", password_only.parameters, RecoveryFixture("rsa2048.p12"),
       u"fixture", kFileWrongPassword},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto processor = Processor(c.parameters);
    EXPECT_EQ(processor->SetPrivateKey(c.container, c.password).GetCode(), c.code);
    EXPECT_FALSE(processor->IsKeyRecovered());
  }
  // Init looks only at the length of this format, so an arbitrary CRC will do. The refusal comes
  // before the container is opened.
  EncryptionParameters legacy = {2, 1, 2, 3, 4};
  EXPECT_EQ(Processor(legacy)->SetPrivateKey(RecoveryFixture("rsa2048.p12"), u"fixture").GetCode(),
            kFileNotSupported);
}

TEST(SetPrivateKey, LeavesTheDefaultLibraryContextWithoutTheLegacyProvider) {
  // The legacy container is opened through the module first, so that whatever loading this needs
  // has happened before the default context is looked at.
  const Generated generated =
      Generate(RecoverySettings(1, 1, {{RecoveryFixture("rsa2048_cert.der"), u""}}));
  ASSERT_FALSE(Processor(generated.parameters)
                   ->SetPrivateKey(RecoveryFixture("rsa2048_legacy.p12"), u"fixture")
                   .HasError());
  const Bytes legacy = RecoveryFixture("rsa2048_legacy.p12");
  const unsigned char* der = legacy.data();
  // With a null first argument the object belongs to the default library context.
  PKCS12* pkcs12 = d2i_PKCS12(nullptr, &der, static_cast<long>(legacy.size()));
  ASSERT_NE(pkcs12, nullptr);
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  // The password is right, so the expected 0 means that the default context lacks the old ciphers.
  // Both pointers then stay null, which the free functions accept.
  EXPECT_EQ(PKCS12_parse(pkcs12, "fixture", &key, &certificate, nullptr), 0);
  EVP_PKEY_free(key);
  X509_free(certificate);
  PKCS12_free(pkcs12);
}

TEST(RecoverKeyProcessor, RebuildsTheSameParameters) {
  const Generated generated = Generate(RecoverySettings(2, 2, {{{}, u"a"}, {{}, u"b"}}));
  std::unique_ptr<Crypto::RecoverKeyProcessor> processor;
  ASSERT_FALSE(Crypto::CreateRecoverKeyProcessor(generated.parameters, processor).HasError());
  EncryptionParameters rebuilt;
  ASSERT_FALSE(processor->GetEncryptionParameters(rebuilt).HasError());
  EXPECT_EQ(rebuilt, generated.parameters);
  DataKey key;
  EXPECT_EQ(processor->GetRecoveredKey(key).GetCode(), kFileNotSupported);
  // The second protector's password: the first record does not give a matching key, and the loop
  // must go on to the next.
  ASSERT_FALSE(processor->SetPassword(u"b").HasError());
  EXPECT_EQ(processor->GetKeyAlgorithm(), 2u);
  ASSERT_FALSE(processor->GetRecoveredKey(key).HasError());
  EXPECT_EQ(key, generated.key);
}

TEST(ValidateRecoveredKey, ChecksTheKeyAgainstTheCheckRecord) {
  const Generated generated = Generate(RecoverySettings(3, 0, {{{}, u"pw"}}));
  DataKey other = generated.key;
  // Byte 0 is the format, so this changes key material only. Format and length still pass, which
  // leaves the check record to tell the two keys apart.
  other[5] ^= 1;
  // Mind the brackets: DataKey(20, 1) is twenty bytes of value 1, so its format fits but its
  // length does not, while DataKey{2, 1} is the two bytes 2 and 1.
  const struct {
    const char* label;
    EncryptionParameters parameters;
    DataKey key;
    uint32_t code;
  } kCases[] = {
      {"the key", generated.parameters, generated.key, 0},
      {"another key of the right length", generated.parameters, other, kFileWrongPassword},
      {"wrong length", generated.parameters, DataKey(20, 1), kFileCorrupted},
      {"format differs", generated.parameters, DataKey{2, 1}, kFileCorrupted},
      {"empty key", generated.parameters, {}, kFileCorrupted},
      {"empty parameters", {}, generated.key, kFileCorrupted},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Crypto::ValidateRecoveredKey(c.parameters, c.key).GetCode(), c.code);
  }
}

TEST(LegacyPasswordKey, RecoversFromTheCrcOfUtf16Bytes) {
  // The second letter is beyond ASCII: U+00E4 goes in as E4 00, so the plain a tried below gives
  // another CRC.
  const std::u16string password = u"Pässword";
  Bytes utf16le;
  for (const char16_t unit : password) {
    utf16le.push_back(static_cast<uint8_t>(unit));
    utf16le.push_back(static_cast<uint8_t>(unit >> 8));
  }
  const uint32_t crc = static_cast<uint32_t>(crc32(0, utf16le.data(), utf16le.size()));
  // Format 2 and the CRC with its low byte first, 5 bytes in all.
  const EncryptionParameters parameters = {
      2, static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc >> 16),
      static_cast<uint8_t>(crc >> 24)};
  Bytes data = parameters;
  EXPECT_EQ(Crypto::RecoverKey(data, u"Password").GetCode(), kFileWrongPassword);
  ASSERT_FALSE(Crypto::RecoverKey(data, password).HasError());
  // Filled with 2 throughout; the copy then overwrites all but the first byte, which remains as
  // the format.
  DataKey expected(1 + utf16le.size(), 2);
  std::copy(utf16le.begin(), utf16le.end(), expected.begin() + 1);
  EXPECT_EQ(data, expected);
  EXPECT_FALSE(Crypto::ValidateRecoveredKey(parameters, expected).HasError());
  expected[1] ^= 1;
  EXPECT_EQ(Crypto::ValidateRecoveredKey(parameters, expected).GetCode(), kFileWrongPassword);
}

}  // namespace

namespace {

TEST(PasswordKey, RecoversThroughTheMd5CryptDigest) {
  Crypto::KeyProtectionSettings settings;
  settings.algorithm = 0;
  settings.protectors = {{{}, u"pässword"}};
  DataKey key;
  EncryptionParameters parameters;
  ASSERT_FALSE(Crypto::GenerateKey(settings, key, parameters).HasError());
  EXPECT_EQ(parameters.size(), 21u);
  // Format 0 and the password's UTF-8 bytes, with U+00E4 as C3 A4: ten bytes for eight letters.
  EXPECT_EQ(key, (DataKey{0, 'p', 0xC3, 0xA4, 's', 's', 'w', 'o', 'r', 'd'}));
  Bytes data = parameters;
  EXPECT_EQ(Crypto::RecoverKey(data, u"password").GetCode(), kFileWrongPassword);
  ASSERT_FALSE(Crypto::RecoverKey(data, u"pässword").HasError());
  EXPECT_EQ(data, key);
  EXPECT_FALSE(Crypto::ValidateRecoveredKey(parameters, key).HasError());
  DataKey other = key;
  // Only the case of the first letter differs, which is enough to change the digest.
  other[1] = 'P';
  EXPECT_EQ(Crypto::ValidateRecoveredKey(parameters, other).GetCode(), kFileWrongPassword);
}

}  // namespace
