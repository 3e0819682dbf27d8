/*
 * Checks both directions of the archive key: which protectors and algorithms yield a new key, and
 * which protectors get the same key back from stored key information. Outputs are filled with
 * stale values beforehand, so a row also shows what a call clears and what it leaves alone. The
 * certificate and the container fixtures have to belong together, as recovery opens with one what
 * generation protected with the other.
 */
#include "plugin/archive/crypt/encryption_parameters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/testing/file_testing.h"

namespace ArchiveApi {
namespace {

std::vector<uint8_t> Fixture(const char* name) {
  const std::string bytes =
      file_testing::ReadFileBytes(std::string(CRYPT_TESTDATA_DIR) + "/" + name);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// The certificate stays empty, so recovery takes the password path.
Crypto::KeyProtector Password(const char16_t* password) { return {{}, password}; }

Crypto::KeyProtectionSettings Protection(uint32_t algorithm,
                                         std::vector<Crypto::KeyProtector> protectors) {
  Crypto::KeyProtectionSettings settings;
  settings.algorithm = algorithm;
  settings.iterations_log2 = 1;
  settings.protectors = std::move(protectors);
  return settings;
}

TEST(GenerateEncryptionParameters, KeysOnlyFromPasswordsAndAesSettings) {
  const std::vector<uint8_t> certificate = Fixture("rsa2048_cert.der");
  struct Case {
    const char* name;
    Crypto::KeyProtectionSettings protection;
    uint32_t code;
    size_t key_bytes;  // with the format byte; 0: no key
  };
  // A size of 33 is the format byte and the 32 key bytes of AES-256; 17 is the format byte and the
  // 16 of AES-128.
  const Case cases[] = {
      {"no protectors: in clear", Protection(3, {}), 0, 0},
      {"AES-256 behind a password", Protection(3, {Password(u"pw")}), 0, 33},
      {"AES-128, certificate first, a password later",
       Protection(1, {{certificate, u""}, Password(u"pw")}), 0, 17},
      {"passwords all empty", Protection(3, {Password(u""), {certificate, u""}}), kFileWriteError,
       0},
      {"a password key would be stored in clear", Protection(0, {Password(u"pw")}),
       kFileNotSupported, 0},
      {"an algorithm the crypt layer does not know", Protection(9, {Password(u"pw")}),
       kFileNotSupported, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncryptionSettings settings;
    settings.algorithm = 77;
    settings.key = {5, 5};
    Crypto::EncryptionParameters information = {9};
    const Common::Error error = GenerateEncryptionParameters(c.protection, settings, information);
    EXPECT_EQ(error.GetCode(), c.code);
    EXPECT_EQ(settings.key.size(), c.key_bytes);
    // The key information is checked on success alone, where it must be empty exactly when no key
    // was made.
    if (c.code == 0) {
      EXPECT_EQ(information.empty(), c.key_bytes == 0);
    }
    if (c.key_bytes != 0) {
      EXPECT_EQ(settings.key[0], Crypto::kAesKeyFormat);
      EXPECT_EQ(settings.algorithm, c.protection.algorithm);
    } else {
      // Without a key the algorithm keeps the stale 77, even where the call succeeds for lack of
      // protectors.
      EXPECT_EQ(settings.algorithm, 77u);
    }
  }
}

TEST(RecoverEncryptionSettings, OnlyTheFirstProtectorIsTried) {
  const std::vector<uint8_t> certificate = Fixture("rsa2048_cert.der");
  const std::vector<uint8_t> container = Fixture("rsa2048.p12");
  EncryptionSettings generated;
  Crypto::EncryptionParameters information;
  // One set of key information, protected by both certificate and password, serves all rows, so a
  // refusal comes from the protector tried.
  ASSERT_FALSE(GenerateEncryptionParameters(Protection(3, {{certificate, u""}, Password(u"pw")}),
                                            generated, information)
                   .HasError());
  struct Case {
    const char* name;
    std::vector<Crypto::KeyProtector> protectors;
    uint32_t code;
  };
  const Case cases[] = {
      {"the password", {Password(u"pw")}, 0},
      {"the private key, opened with its password", {{container, u"fixture"}}, 0},
      {"a wrong password", {Password(u"wrong")}, kFileAccessDenied},
      {"a container that does not open, before the right password",
       {{container, u"wrong"}, Password(u"pw")},
       kFileAccessDenied},
      {"a protector with neither", {Password(u"")}, kFileAccessDenied},
      {"no protector", {}, kFileAccessDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncryptionSettings settings;
    settings.algorithm = 3;
    // The algorithm 0 passed here has no effect, as recovery reads only the protectors.
    const Common::Error error =
        RecoverEncryptionSettings(Protection(0, c.protectors), settings, information);
    EXPECT_EQ(error.GetCode(), c.code);
    // The stale 3 becomes 0 on failure too, because it is reset before anything can fail.
    EXPECT_EQ(settings.algorithm, 0u);
    EXPECT_EQ(settings.key, c.code == 0 ? generated.key : Crypto::DataKey{});
  }

  Crypto::EncryptionParameters damaged = information;
  // With its first byte changed the information no longer parses, which gives an open error
  // although the password is right.
  damaged[0] = 0x7F;
  EncryptionSettings settings;
  EXPECT_EQ(
      RecoverEncryptionSettings(Protection(0, {Password(u"pw")}), settings, damaged).GetCode(),
      kFileOpenError);
}

}  // namespace
}  // namespace ArchiveApi
