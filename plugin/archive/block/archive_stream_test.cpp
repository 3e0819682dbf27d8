/*
 * Checks the archive streams on fake files: which blocks at offset 0 are accepted or refused, that
 * encryption can be set once on a new file, and that an encrypted archive can be written and
 * opened again. The tests that encrypt pass an XOR crypto object, while the table passes none,
 * since reading the block needs no key. In the round trip the key is in place before the file is
 * asked for, on the writing and on the reading side.
 */
#include "plugin/archive/block/archive_stream.h"

#include <gtest/gtest.h>

#include <string>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/block/block_format.h"
#include "plugin/archive/block/output_stream_manager.h"
#include "plugin/archive/block/testing/archive_testing.h"
#include "plugin/archive/block/testing/xor_archive_file_crypto.h"
#include "plugin/file/model/testing/fake_file.h"
#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/foundation/system/little_endian.h"

namespace ArchiveApi {
namespace {

// Four little-endian bytes of a header word with nibble 0, as they lie at the start of a file.
std::string Word(uint8_t type, uint32_t size) {
  std::string bytes(4, '\0');
  PutLittleEndian(bytes.data(), MakeBlockHeaderWord(type, 0, size), 4);
  return bytes;
}

Crypto::KeyProtectionSettings PasswordSettings() {
  Crypto::KeyProtectionSettings settings;
  settings.algorithm = 3;
  settings.kdf = 1;
  settings.iterations_log2 = 1;
  settings.protectors.push_back({{}, u"secret"});
  return settings;
}

// Two lowercase digits for each byte, high half first, so 0x0F gives "0f"; the block walk is
// passed the key in this form.
std::string Hex(const Crypto::DataKey& key) {
  std::string text;
  for (uint8_t byte : key) {
    const char* digits = "0123456789abcdef";
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

// A row with `thrown` set expects construction to fail; the others must open, and an `information`
// of 0 means the file counts as unencrypted.
TEST(ArchiveStream, InformationBlockTable) {
  struct Case {
    const char* name;
    std::string content;
    uint32_t thrown;
    size_t information;  // bytes of key information when opened
  };
  const std::string body(100, 'k');
  // The rows for n = 100 sit on either side of the limit of 4 + 100 bytes. In the nibble row the
  // word 0x000001E8 has type 0xE0, length 1 and its one body byte present, so the nibble 8 alone
  // gets it refused.
  const Case cases[] = {
      {"empty", "", 0, 0},
      {"2 bytes", "ab", kSizeLessThanExpectedError, 0},
      {"a metadata unit first", Word(0x80, 300) + std::string(300, 'm'), 0, 0},
      {"n = 100 in 103 bytes", Word(0xE0, 100) + body.substr(0, 99), kSizeLessThanExpectedError, 0},
      {"n = 100 in 104 bytes", Word(0xE0, 100) + body, 0, 100},
      {"n = 0", Word(0xE0, 0) + "xxxx", kSizeLessThanExpectedError, 0},
      {"a non-zero nibble", std::string("\xE8\x01\x00\x00x", 5), kSizeLessThanExpectedError, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto open = [&] {
      return OpenReadStream(std::make_unique<file_testing::FakeFile>(c.content), nullptr);
    };
    if (c.thrown != 0) {
      EXPECT_EQ(error_testing::ThrownCode([&] { open(); }), c.thrown);
      continue;
    }
    std::unique_ptr<Stream> stream = open();
    EXPECT_EQ(stream->IsEncrypted(), c.information != 0);
    Crypto::EncryptionParameters information;
    const Common::Error error = stream->GetKeyInformation(information);
    if (c.information == 0) {
      EXPECT_EQ(error.GetCode(), kInvalidApiUsageError);
      // An unencrypted file is read from offset 0, unchanged.
      ri_file* file = stream->GetInputFile();
      ASSERT_NE(file, nullptr);
      std::string head(c.content.size(), '\0');
      uint32_t done = 0;
      file->Read(head.data(), static_cast<uint32_t>(head.size()), &done);
      // Fails if probing for the block did not move the file back to its start.
      EXPECT_EQ(head.substr(0, done), c.content);
    } else {
      EXPECT_FALSE(error.HasError());
      EXPECT_EQ(information, Crypto::EncryptionParameters(body.begin(), body.end()));
      // Without a crypto object the file cannot be wrapped: none is handed out.
      EXPECT_EQ(stream->GetInputFile(), nullptr);
    }
  }
  EXPECT_EQ(error_testing::ThrownCode([] { OpenReadStream(nullptr, nullptr); }),
            kInvalidApiUsageError);
}

TEST(ArchiveStream, SetEncryptionWritesTheBlockOnce) {
  auto owned = std::make_unique<file_testing::FakeFile>();
  // Taken before the move: the stream owns the fake from then on, so the reference is good while
  // `stream` lives.
  file_testing::FakeFile& file = *owned;
  auto crypto = std::make_shared<archive_testing::XorArchiveFileCrypto>();
  std::unique_ptr<NewStream> stream = CreateNewStream(std::move(owned), crypto);
  EXPECT_FALSE(stream->IsEncrypted());
  ASSERT_FALSE(stream->SetEncryption(PasswordSettings()).HasError());
  Crypto::EncryptionParameters information;
  ASSERT_FALSE(stream->GetKeyInformation(information).HasError());
  // The header word and the information are all that is written at this point.
  EXPECT_EQ(file.content().size(), 4 + information.size());
  EXPECT_EQ(GetLittleEndian<uint32_t>(file.content().data()),
            MakeBlockHeaderWord(0xE0, 0, static_cast<uint32_t>(information.size())));

  // The second call fails and leaves the stream with the key the file records.
  EXPECT_EQ(stream->SetEncryption(PasswordSettings()).GetCode(), kInvalidApiUsageError);
  Crypto::EncryptionParameters again;
  ASSERT_FALSE(stream->GetKeyInformation(again).HasError());
  EXPECT_EQ(again, information);

  std::unique_ptr<NewStream> plain =
      CreateNewStream(std::make_unique<file_testing::FakeFile>(), nullptr);
  // Without a crypto object no key can be generated, so the call is refused before anything is
  // written.
  EXPECT_EQ(plain->SetEncryption(PasswordSettings()).GetCode(), kInvalidApiUsageError);
}

TEST(ArchiveStream, EncryptedArchiveWritesAndReadsBack) {
  auto crypto = std::make_shared<archive_testing::XorArchiveFileCrypto>();
  auto owned = std::make_unique<file_testing::FakeFile>();
  file_testing::FakeFile& file = *owned;
  std::unique_ptr<NewStream> stream = CreateNewStream(std::move(owned), crypto);
  ASSERT_FALSE(stream->SetEncryption(PasswordSettings()).HasError());
  uint64_t position = 0;
  // The first request after `SetEncryption` wraps the file; the position returned lies behind the
  // information block.
  rio_file* output = stream->GetOutputFile(position);
  ASSERT_NE(output, nullptr);
  EXPECT_EQ(position, file.content().size());
  const std::string data(300000, 'q');
  {
    // The inner scope ends the manager and its streams before the file's content is examined.
    std::unique_ptr<OutputStreamManager> manager =
        CreateOutputStreamManager(*output, position, 3, 517, 4096);
    std::unique_ptr<OutputStream> data_stream = manager->CreateStream(0, false);
    std::unique_ptr<OutputSubStream> sub_stream = data_stream->CreateSubStream();
    sub_stream->Write(data.data(), static_cast<uint32_t>(data.size()));
    sub_stream->Close();
    ASSERT_TRUE(data_stream->Close());
    ASSERT_FALSE(manager->Flush(true).HasError());
  }
  // Only the information block is in clear.
  EXPECT_EQ(file.content().find(std::string(64, 'q')), std::string::npos);

  // Reading back: the key recovered from the information opens the stream.
  std::unique_ptr<Stream> reader =
      OpenReadStream(std::make_unique<file_testing::FakeFile>(file.content()), crypto);
  ASSERT_TRUE(reader->IsEncrypted());
  Crypto::EncryptionParameters information;
  ASSERT_FALSE(reader->GetKeyInformation(information).HasError());
  // `RecoverKey` works in place: the buffer goes in holding the key information and comes out
  // holding the data key.
  Crypto::DataKey key = information;
  ASSERT_FALSE(Crypto::RecoverKey(key, u"secret").HasError());
  EXPECT_EQ(reader->SetRecoveredKey({}).GetCode(), kInvalidApiUsageError);
  Crypto::DataKey wrong = key;
  // One flipped bit is enough to be refused, and neither refusal keeps the right key from being
  // accepted afterwards.
  wrong.back() ^= 1;
  EXPECT_TRUE(reader->SetRecoveredKey(wrong).HasError());
  ASSERT_FALSE(reader->SetRecoveredKey(key).HasError());
  // Has to follow the accepted key, because the wrapper is made from the key held at this moment.
  ASSERT_NE(reader->GetInputFile(), nullptr);

  // Walks the raw bytes with the key as text, without going through `reader`, and should count the
  // 300000 bytes written above.
  const archive_testing::BlockWalk walk =
      archive_testing::RunBlockWalk(file.content(), "--xor " + Hex(key));
  EXPECT_EQ(walk.exit_code, 0) << walk.output;
  EXPECT_NE(walk.output.find("data=300000"), std::string::npos) << walk.output;
}

}  // namespace
}  // namespace ArchiveApi
