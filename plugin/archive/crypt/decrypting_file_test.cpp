/*
 * Checks both steps of reading an encrypted archive against in-memory files. One table drives the
 * block skipping, with the final position and the number of reads on success and the recorded
 * error line on failure. The other test encrypts a short text, wraps the result for decryption and
 * expects the text, the padding unit and the data start back, then repeats this for a password key
 * and ends with a key that is refused.
 */
#include "plugin/archive/crypt/decrypting_file.h"

#include <gtest/gtest.h>

#include <string>

#include "plugin/archive/block/archive_requests.h"
#include "plugin/archive/crypt/testing/crypt_fixtures.h"
#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/testing/fake_file.h"
#include "plugin/streams/crypt/crypt_requests.h"
#include "plugin/streams/crypt/file_encryptor.h"

namespace ArchiveApi {
namespace {

using archive_crypt_testing::DataBlock;
using archive_crypt_testing::DataBlockWord;
using file_testing::FakeFile;

Crypto::DataKey AesKey() { return archive_crypt_testing::AesKeySettings().key; }

TEST(SkipEncryptionDataBlock, StopsBehindTheBlockAndItsFiller) {
  // The line values repeat the numbers SkipEncryptionDataBlock passes for its failing checks, so
  // the two must change together.
  struct Case {
    const char* name;
    std::string content;
    bool block_cipher;
    uint32_t failing_read;  // 0: none
    int32_t line;           // 0: success
    uint64_t position;      // on success
    uint32_t reads;         // on success
  };
  // The explicit length 3 keeps the two leading zero bytes; without it the literal would end at
  // the first of them.
  const std::string filler = std::string("\0\0\x07", 3) + "data";
  // DataBlock(9) is 4 + 9 = 13 bytes. The header costs one read and each filler byte one more, so
  // filler 00 00 07 gives position 16 after 4 reads, while a password key stays at 13 after 1.
  const Case cases[] = {
      {"exactly 4 + n bytes: no filler read", DataBlock(9), true, 0, 0, 13, 1},
      {"zero filler up to its 07", DataBlock(9) + filler, true, 0, 0, 16, 4},
      {"a first byte 05: one byte", DataBlock(9) + "\x05" + "data", true, 0, 0, 14, 2},
      {"a password key consumes no filler", DataBlock(9) + filler, false, 0, 0, 13, 1},
      {"zero filler to the end", DataBlock(9) + std::string(5, '\0'), true, 0, 0, 18, 6},
      {"shorter than 4 bytes", "abc", true, 0, 62, 0, 0},
      {"header not read whole", DataBlock(9), true, 1, 69, 0, 0},
      {"compression bits set", DataBlockWord(1, 9) + std::string(9, 'k'), true, 0, 73, 0, 0},
      {"a metadata unit first", std::string("\x80\x09\x00\x00", 4) + std::string(9, 'k'), true, 0,
       73, 0, 0},
      {"no key information", DataBlockWord(0, 0) + "data", true, 0, 77, 0, 0},
      {"key information past the end", DataBlockWord(0, 10) + std::string(9, 'k'), true, 0, 77, 0,
       0},
      {"a filler byte not read", DataBlock(9) + filler, true, 2, 89, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFile file(c.content);
    if (c.failing_read != 0) file.FailRead(c.failing_read, kFileReadError);
    const Common::Error error = SkipEncryptionDataBlock(file, c.block_cipher);
    if (c.line != 0) {
      EXPECT_EQ(error.GetCode(), kFileOpenError);
      ASSERT_NE(error.GetRecord(), nullptr);
      EXPECT_EQ(error.GetRecord()->line, c.line);
      // Position and read count are promised only on success, so a failing case ends here.
      continue;
    }
    EXPECT_FALSE(error.HasError()) << error.GetCode();
    EXPECT_EQ(file.position(), c.position);
    EXPECT_EQ(file.reads(), c.reads);
  }
}

TEST(WrapArchiveForDecryption, ReadsInClearAndAnswersAlignmentAndDataStart) {
  const std::string block = DataBlock(45);  // the data start, 49, is not a block boundary
  const std::string plain = "archive data, long enough for a few cipher blocks, and one more";
  std::string content = block;
  {
    FakeFile target(block);
    // The encryptor writes into this file, so its output has to start behind the block and not
    // over it.
    target.SeekEnd(0);
    std::unique_ptr<o_file> encryptor;
    ASSERT_FALSE(Crypto::WrapForEncryption(&target, AesKey(), encryptor).HasError());
    PadRequest pad;
    // The data start of 49 goes in with the request: 15 alignment bytes lead to 64, and the
    // leading cipher block fills 64 to 79.
    pad.position = block.size();
    encryptor->IOCTL(&pad);
    uint32_t done = 0;
    encryptor->Write(plain.data(), static_cast<uint32_t>(plain.size()), &done);
    // The text is 63 bytes, one short of four cipher blocks; this request completes the last one,
    // without which it could not be decrypted.
    FillLengthRequest fill;
    encryptor->IOCTL(&fill);
    ASSERT_FALSE(encryptor->HasError());
    content = target.content();
  }
  const uint64_t data_at = 64 + 16;  // behind the alignment bytes and the leading block
  // A first block found in clear would mean that the data went past the cipher.
  EXPECT_EQ(content.find(plain.substr(0, 16)), std::string::npos);

  struct Case {
    const char* name;
    std::string content;
    Crypto::DataKey key;
    uint32_t padding_unit;
    uint64_t data_at;
  };
  const Case cases[] = {
      {"AES key", content, AesKey(), 16, data_at},
      {"password key: the data in clear", block + plain, {0, 'p', 'w'}, 0, block.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto owned = std::make_unique<FakeFile>(c.content);
    // The wrapper reports the position it finds as the data start, so the file is placed behind
    // the block first.
    owned->Seek(block.size());
    std::unique_ptr<ri_file> file = std::move(owned);
    EncryptionSettings settings;
    settings.key = c.key;
    ASSERT_FALSE(WrapArchiveForDecryption(file, settings).HasError());
    PaddingUnitRequest padding;
    // Neither key expects 99, so a request left unanswered cannot pass for the 0 of a password
    // key.
    padding.padding_unit = 99;
    file->IOCTL(&padding);
    EXPECT_EQ(padding.padding_unit, c.padding_unit);
    DataStartRequest start;
    file->IOCTL(&start);
    EXPECT_EQ(uint64_t{start.position}, block.size());
    file->Seek(c.data_at);
    std::string read(plain.size(), '\0');
    uint32_t done = 0;
    file->Read(read.data(), static_cast<uint32_t>(read.size()), &done);
    // Comparing only the bytes reported as read makes a short read fail here.
    EXPECT_EQ(read.substr(0, done), plain);
    EXPECT_FALSE(file->HasError()) << file->GetError().GetCode();
  }

  // A key the crypt layer refuses leaves the caller's file where it was.
  std::unique_ptr<ri_file> file = std::make_unique<FakeFile>(content);
  // The address shows that the same object is still held after the failure, not merely some file.
  ri_file* const raw = file.get();
  EncryptionSettings bad;
  bad.key = {Crypto::kAesKeyFormat, 1, 2, 3};
  EXPECT_EQ(WrapArchiveForDecryption(file, bad).GetCode(), kFileCorrupted);
  EXPECT_EQ(file.get(), raw);
}

}  // namespace
}  // namespace ArchiveApi
