/*
 * Round trips for key recovery and for the encrypting and decrypting wrappers, run over files held
 * in memory. `Encrypt` writes one segment and hands back its bytes with the information and key
 * that the call filled in; the decrypting tests open such bytes again with right and wrong
 * passwords. Expected failures are compared as chains of codes, outermost first. The later tests
 * cover which source of a key wins, parameters that no password fits, and the handover of a
 * recovered key to an opener.
 */
#include "plugin/streams/crypt/stream_wrapping.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/testing/file_testing.h"
#include "plugin/file/model/testing/recording_ri_file.h"
#include "plugin/file/model/testing/scripted_files.h"
#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/streams/crypt/crypt_requests.h"
#include "plugin/streams/crypt/key_recovery.h"
#include "plugin/streams/stream_errors.h"

namespace {

using Bytes = std::vector<uint8_t>;
using error_testing::ExpectThrown;
using file_testing::ChainCodes;
using file_testing::RecordingRiFile;
using file_testing::ScriptedTarget;

struct Written {
  // The target's whole content, so it still begins with the `position` zero bytes and the header.
  Bytes cipher;
  Crypto::EncryptionParameters information;
  Crypto::DataKey key;
};

// One segment of `plain` at `position`, the key generated for AES-256 under `password`.
Written Encrypt(const Bytes& plain, const std::u16string& password, uint64_t position = 0) {
  Written out;
  auto target = std::make_shared<ScriptedTarget>();
  // Makes the target as long as `position`, so the segment lands right behind these bytes.
  target->bytes.resize(position);
  const int32_t algorithm = 3;
  uint32_t header = 0;
  uint32_t block_size = 0;
  auto encryptor = Crypto::WrapForEncrypting(target, password, &algorithm, position,
                                             out.information, header, block_size, out.key);
  // Filler up to the next 16-byte boundary, then 16 bytes more. Position 20 gives 12 + 16 = 28, so
  // the data starts at 48; at position 0 the outer modulo turns 16 into 0 and the header is 16.
  EXPECT_EQ(header, 16u + (16 - position % 16) % 16);
  EXPECT_EQ(block_size, 16u);
  uint32_t done = 0;
  encryptor->Write(plain.data(), static_cast<uint32_t>(plain.size()), &done);
  // The lengths used here, 1000 and 40, are not multiples of 16, so the fill request goes in after
  // the last data and before the flush.
  FillLengthRequest fill;
  encryptor->IOCTL(&fill);
  encryptor->Flush();
  EXPECT_FALSE(encryptor->HasError());
  out.cipher = target->bytes;
  return out;
}

// Makes a single `Read` call and cuts the result to what came, so a short read shows up as a size
// mismatch when the caller compares.
Bytes ReadAll(ri_file& file, uint64_t from, size_t size) {
  Bytes out(size);
  uint32_t done = 0;
  file.Seek(from);
  file.Read(out.data(), static_cast<uint32_t>(size), &done);
  out.resize(done);
  return out;
}

TEST(WrapForDecrypting, ReadsWhatWrapForEncryptingWrote) {
  const Bytes plain(1000, 0x5A);
  const Written written = Encrypt(plain, u"secret", 20);
  // The 32 key bytes of AES-256 and one byte more.
  EXPECT_EQ(written.key.size(), 33u);
  auto source = std::make_shared<RecordingRiFile>(written.cipher);
  auto plain_view = Crypto::WrapForDecrypting(source, u"secret", written.information);
  ASSERT_NE(plain_view, source);
  // The view keeps the container's positions: 20 bytes of lead and 28 of header put the first
  // plain byte at 48.
  EXPECT_EQ(ReadAll(*plain_view, 48, plain.size()), plain);
  // The view keeps its container alive.
  std::weak_ptr<RecordingRiFile> watched = source;
  // From here the view is the only owner left, so the weak pointer tells whether it really holds
  // the container.
  source.reset();
  EXPECT_FALSE(watched.expired());
  plain_view.reset();
  EXPECT_TRUE(watched.expired());
}

TEST(WrapForDecrypting, WrongPasswordIsTheCause) {
  const Written written = Encrypt(Bytes(40, 1), u"secret");
  auto source = std::make_shared<RecordingRiFile>(written.cipher);
  const Common::Error error =
      ExpectThrown([&] { Crypto::WrapForDecrypting(source, u"guess", written.information); });
  EXPECT_EQ(ChainCodes(error), (std::vector<uint32_t>{kStreamFileError, kFileWrongPassword}));
  // The password is right this time; the failure comes from the information itself, a lone byte 7.
  EXPECT_EQ(ChainCodes(ExpectThrown([&] { Crypto::WrapForDecrypting(source, u"secret", {7}); })),
            (std::vector<uint32_t>{kStreamFileError, kFileCorrupted}));
}

TEST(WrapForDecrypting, PasswordKeysLeaveTheSourceAsItIs) {
  // Legacy parameters: the CRC-32 of the password's UTF-16LE bytes.
  const Bytes utf16 = {'p', 0, 'w', 0};
  const uint32_t crc = static_cast<uint32_t>(crc32(0, utf16.data(), 4));
  // Format byte 2, then the CRC with its low byte first: 0x11223344 would be stored as 2, 0x44,
  // 0x33, 0x22, 0x11.
  const Crypto::EncryptionParameters information = {
      2, static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc >> 16),
      static_cast<uint8_t>(crc >> 24)};
  auto source = std::make_shared<RecordingRiFile>(Bytes(32, 7));
  // Compares pointers, so a wrapper that merely passed the bytes through would fail here.
  EXPECT_EQ(Crypto::WrapForDecrypting(source, u"pw", information), source);
}

TEST(WrapForEncrypting, ReusesAKeyOnceMade) {
  auto target = std::make_shared<ScriptedTarget>();
  const int32_t algorithm = 1;
  Crypto::EncryptionParameters information;
  Crypto::DataKey key;
  uint32_t header = 0;
  uint32_t block_size = 0;
  Crypto::WrapForEncrypting(target, u"pw", &algorithm, 0, information, header, block_size, key);
  ASSERT_EQ(key.size(), 17u);
  const Crypto::EncryptionParameters first_information = information;
  const Crypto::DataKey first_key = key;
  // The key filled in by the first call wins over `algorithm`, which is still passed; generating
  // again would replace both the key and the information.
  Crypto::WrapForEncrypting(target, u"pw", &algorithm, 0, information, header, block_size, key);
  EXPECT_EQ(information, first_information);
  EXPECT_EQ(key, first_key);

  // The information alone recovers the key with the password.
  Crypto::DataKey recovered;
  // With an empty key and no algorithm, recovery from the information is the only way left to get
  // a key.
  Crypto::WrapForEncrypting(target, u"pw", nullptr, 0, information, header, block_size, recovered);
  EXPECT_EQ(recovered, first_key);
  EXPECT_EQ(Crypto::GetRecoveredKey(u"pw", information), first_key);
  // `GetRecoveredKey` throws the cause unwrapped, so the outer code is already the password error.
  EXPECT_EQ(ExpectThrown([&] { Crypto::GetRecoveredKey(u"nope", information); }).GetCode(),
            kFileWrongPassword);
}

TEST(WrapForEncrypting, NeverGoesOnWithoutAKey) {
  auto target = std::make_shared<ScriptedTarget>();
  Crypto::EncryptionParameters information;
  Crypto::DataKey key;
  uint32_t header = 0;
  uint32_t block_size = 0;
  const Common::Error error = ExpectThrown([&] {
    Crypto::WrapForEncrypting(target, u"pw", nullptr, 0, information, header, block_size, key);
  });
  EXPECT_EQ(ChainCodes(error), (std::vector<uint32_t>{kStreamFileError, kFileInvalidUsage}));
  // The call has to fail before it writes anything to the target.
  EXPECT_TRUE(target->bytes.empty());
}

TEST(GetRecoveredKey, NotSupportedOnlyWhenNoPasswordApplies) {
  std::ifstream in(CRYPT_TESTDATA_DIR "/rsa2048_cert.der", std::ios::binary);
  Crypto::KeyProtectionSettings settings;
  settings.algorithm = 1;
  settings.protectors.push_back(
      {Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), u""});
  Crypto::DataKey key;
  Crypto::EncryptionParameters certificate_only;
  ASSERT_FALSE(Crypto::GenerateKey(settings, key, certificate_only).HasError());
  // The sole protector is a certificate, so the code must say that no password can work, not that
  // this one was wrong.
  EXPECT_EQ(ExpectThrown([&] { Crypto::GetRecoveredKey(u"pw", certificate_only); }).GetCode(),
            kFileNotSupported);
  EXPECT_EQ(ExpectThrown([&] { Crypto::GetRecoveredKey(u"pw", {}); }).GetCode(), kFileCorrupted);
}

// An opener that records what reached it.
class RecordingOpener : public Crypto::EncryptedObjectOpener {
 public:
  bool encrypted = true;
  Crypto::EncryptionParameters information;
  // Stays empty until `SetRecoveredKey` is called, which lets a test see that no key arrived.
  Crypto::DataKey received;
  bool IsEncrypted() const override { return encrypted; }
  Common::Error GetKeyInformation(Crypto::EncryptionParameters& out) const override {
    out = information;
    return Common::Error();
  }
  Common::Error SetRecoveredKey(const Crypto::DataKey& key) override {
    received = key;
    return Common::Error();
  }
};

TEST(OpenWithPassword, HandsTheRecoveredKeyToTheOpener) {
  RecordingOpener opener;
  Crypto::DataKey key;
  Crypto::KeyProtectionSettings settings;
  settings.algorithm = 2;
  // A base-2 logarithm: 4 means 16 rounds, few enough to keep the test quick.
  settings.iterations_log2 = 4;
  settings.protectors.push_back({{}, u"pw"});
  ASSERT_FALSE(Crypto::GenerateKey(settings, key, opener.information).HasError());
  // Failures are returned here, not thrown, and a wrong password must not get as far as
  // `SetRecoveredKey`.
  EXPECT_EQ(Crypto::OpenWithPassword(opener, u"bad").GetCode(), kFileWrongPassword);
  EXPECT_TRUE(opener.received.empty());
  EXPECT_FALSE(Crypto::OpenWithPassword(opener, u"pw").HasError());
  EXPECT_EQ(opener.received, key);

  RecordingOpener plain;
  plain.encrypted = false;
  EXPECT_FALSE(Crypto::OpenWithPassword(plain, u"").HasError());
  EXPECT_TRUE(plain.received.empty());
}

}  // namespace
