/*
 * Writes blocks with `EncryptedStream` into a scripted in-memory target and checks the bytes,
 * positions, error codes and flush count that result. Successful blocks are checked from outside
 * the stream: the cipher text is decrypted with OpenSSL, the trailer is parsed from the target's
 * bytes, or the block is read back through `DecryptedStream`. The failure cases set a fault on the
 * target before or between calls and take the stream's error after the step that meets it, since a
 * pending error would otherwise show up in the next check.
 */
#include "plugin/streams/crypt/encrypted_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/testing/file_testing.h"
#include "plugin/file/model/testing/recording_ri_file.h"
#include "plugin/file/model/testing/scripted_files.h"
#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/foundation/errors/trace.h"
#include "plugin/streams/crypt/crypt_requests.h"
#include "plugin/streams/crypt/decrypted_stream.h"
#include "plugin/streams/crypt/testing/crypt_blocks.h"
#include "plugin/streams/crypt/testing/openssl_cbc.h"
#include "plugin/streams/stream_errors.h"

namespace {

using Backup::Streams::Crypto::DecryptedStream;
using Backup::Streams::Crypto::DecryptionData;
using Backup::Streams::Crypto::EncryptedStream;
using crypt_testing::Bytes;
using crypt_testing::QuickKey;
using crypt_testing::Text;
using file_testing::ChainCodes;
using file_testing::RecordingRiFile;
using file_testing::ScriptedTarget;
using Codes = std::vector<uint32_t>;

void Write(o_file& file, const Bytes& bytes) {
  uint32_t done = 0;
  file.Write(bytes.data(), static_cast<uint32_t>(bytes.size()), &done);
  EXPECT_EQ(done, bytes.size());
}

// AES-256-CBC without padding over `cipher` with a zero vector.
Bytes OpensslDecrypt(const Crypto::DataKey& key, const Bytes& cipher) {
  // The real vector is not needed: in CBC it affects only the first block, and the caller starts
  // one block early and drops that block's result.
  const uint8_t zero_iv[16] = {};
  // The key's first byte names its format and is not part of the AES key.
  return crypt_testing::OpensslCbcDecrypt(key.data() + 1, key.size() - 1, zero_iv, cipher, false);
}

TEST(EncryptedStream, WritesABlockThatOpensslDecrypts) {
  const auto key = QuickKey(u"secret");
  // `header` is 16 bytes plus whatever brings the data to a multiple of 16: a start of 20 needs 12
  // more, so 28, and the data begins at 48; a start of 5 gives 27 and 32. `padding` fills the last
  // block: 5 bytes need 11, 1000 need 8, and 0 or 32 need none.
  const struct {
    uint64_t start;
    Bytes plain;
    uint32_t header;
    uint32_t padding;
  } cases[] = {
      {0, Text("hello"), 16, 11},  {20, Text("hello"), 28, 11},   {0, Bytes(), 16, 0},
      {5, Bytes(32, 0x33), 27, 0}, {0, Bytes(1000, 0x61), 16, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    SCOPED_TRACE(c.plain.size());
    auto target = std::make_shared<ScriptedTarget>();
    target->bytes.assign(c.start, 0xEE);
    EncryptedStream stream(target, u"secret", key.information, c.start, 1234);
    if (!c.plain.empty()) Write(stream, c.plain);
    EXPECT_EQ(stream.GetDataLength(), c.plain.size());
    stream.Flush();
    ASSERT_FALSE(stream.HasError());
    // For the second case 20 + 28 + 5 + 11 + 36 = 100; 36 is the trailer of a block whose key
    // information is kept elsewhere.
    const uint64_t end = c.start + c.header + c.plain.size() + c.padding + 36;
    EXPECT_EQ(stream.GetEndPosition(), end);
    ASSERT_EQ(target->bytes.size(), end);
    EXPECT_EQ(Bytes(target->bytes.end() - 4, target->bytes.end()), (Bytes{0xC6, 0xEB, 0x42, 0xF7}));
    // The encrypting file's own flushes must not get through to the target; the one counted here
    // is the stream's.
    EXPECT_EQ(target->flushes, 1u);

    // From the initial block on: one block of noise, then the data and its zero padding.
    const auto cipher_from = target->bytes.begin() + static_cast<int64_t>(c.start + c.header - 16);
    const Bytes decrypted = OpensslDecrypt(key.key, Bytes(cipher_from, target->bytes.end() - 36));
    Bytes expected = c.plain;
    expected.resize(c.plain.size() + c.padding, 0);
    EXPECT_EQ(Bytes(decrypted.begin() + 16, decrypted.end()), expected);

    // The same facts are obtained twice, parsed from the written bytes and asked of the stream, so
    // a trailer that disagrees with the stream's own counters is noticed.
    RecordingRiFile container(target->bytes);
    const DecryptionData data(container, end, true);
    EXPECT_EQ(data.start, c.start);
    EXPECT_EQ(data.header_length, c.header);
    EXPECT_EQ(data.padding_length, c.padding);
    EXPECT_EQ(data.data_offset, 1234u);
    DecryptionData reported;
    ASSERT_TRUE(stream.GetDecryptionData(reported));
    EXPECT_EQ(reported.size, end);
    EXPECT_EQ(reported.trailer_length, 36u);
    EXPECT_EQ(reported.start, c.start);
    EXPECT_EQ(reported.data_length, c.plain.size());
  }
}

TEST(EncryptedStream, ABlockWithItsOwnKeyCarriesItsInformation) {
  auto target = std::make_shared<ScriptedTarget>();
  const Bytes plain = Text("a block with a key of its own");
  {
    // No key information is passed in: the stream generates a key for algorithm 3, and the trailer
    // carries what is needed to recover it from the password.
    EncryptedStream stream(target, u"secret", 3, 0, 0);
    Write(stream, plain);
    // Destruction finishes the block.
  }
  auto container = std::make_shared<RecordingRiFile>(target->bytes);
  const DecryptionData data(*container, target->bytes.size(), false);
  EXPECT_GT(data.info_length, 0u);
  // Besides the information itself, four bytes more than the 36 of a block without any.
  EXPECT_EQ(data.trailer_length, data.info_length + 40);
  DecryptedStream reader(container, u"secret", data, nullptr);
  // Room for 100 bytes although the block holds 29, so `done` also shows that the 3 padding bytes
  // are not delivered.
  Bytes back(100);
  uint32_t done = 0;
  reader.Read(back.data(), 100, &done);
  back.resize(done);
  EXPECT_EQ(back, plain);
}

TEST(EncryptedStream, RefusesUseAfterItsBlockIsFinished) {
  const auto key = QuickKey(u"secret");
  auto target = std::make_shared<ScriptedTarget>();
  EncryptedStream stream(target, u"secret", key.information, 0, 0);
  DecryptionData data;
  // Asking too early is recoverable: the error is taken from the slot and the same stream goes on
  // to finish its block.
  EXPECT_FALSE(stream.GetDecryptionData(data));
  EXPECT_EQ(ChainCodes(TakeFileObjectError(stream)), Codes{kStreamNotFinishedError});
  EXPECT_EQ(stream.GetEndPosition(), UINT64_MAX);

  PadRequest pad;
  stream.IOCTL(&pad);
  EXPECT_EQ(ChainCodes(TakeFileObjectError(stream)), Codes{kFileNotSupported});
  // Other requests reach the encrypting file, which answers the buffer size itself.
  BufferSizeRequest buffer{kBufferSizeRequest, 64};
  stream.IOCTL(&buffer);
  EXPECT_FALSE(stream.HasError());

  stream.Flush();
  ASSERT_FALSE(stream.HasError());
  const size_t written = target->bytes.size();
  EXPECT_EQ(written, 52u);  // an empty block: header and trailer
  // Starts at 1 so that the check proves `Write` resets the count even when it refuses.
  uint32_t done = 1;
  stream.Write("x", 1, &done);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(ChainCodes(TakeFileObjectError(stream)), Codes{kStreamFinishedError});
  stream.Flush();
  EXPECT_EQ(ChainCodes(TakeFileObjectError(stream)), Codes{kStreamFinishedError});
  stream.IOCTL(&buffer);
  EXPECT_EQ(ChainCodes(TakeFileObjectError(stream)), Codes{kStreamFinishedError});
  EXPECT_EQ(target->bytes.size(), written);
  EXPECT_EQ(target->flushes, 1u);
}

TEST(EncryptedStream, TargetFailuresWhileFinishing) {
  const auto key = QuickKey(u"secret");
  {  // A target without tags finishes all the same; tags frame the trailer.
    auto target = std::make_shared<ScriptedTarget>();
    EncryptedStream stream(target, u"secret", key.information, 0, 0);
    Write(stream, Text("hello"));
    stream.Flush();
    EXPECT_FALSE(stream.HasError());
    ASSERT_GE(target->events.size(), 3u);
    EXPECT_EQ(Codes(target->events.end() - 3, target->events.end()),
              (Codes{kTagRequest, 0, kTagRequest}));
  }
  {  // A tag that fails otherwise leaves the block unfinished; it cannot be completed later.
    auto target = std::make_shared<ScriptedTarget>();
    EncryptedStream stream(target, u"secret", key.information, 0, 0);
    Write(stream, Text("hello"));
    // Set only after the construction and the write, so that finishing is the step that meets the
    // failure.
    target->ioctl_code = kFileWriteError;
    stream.Flush();
    EXPECT_EQ(ChainCodes(TakeFileObjectError(stream)), Codes{kFileWriteError});
    EXPECT_EQ(stream.GetEndPosition(), UINT64_MAX);
    target->ioctl_code = kFileNotSupported;
    stream.Flush();
    EXPECT_EQ(ChainCodes(TakeFileObjectError(stream)), Codes{kStreamFinishedError});
    // Header 16, data 5 and padding 11: the cipher was closed before the tag failed.
    EXPECT_EQ(target->bytes.size(), 32u);  // no trailer
    EXPECT_EQ(target->flushes, 0u);
  }
  {  // A trailer that does not fit: the disk is full.
    auto target = std::make_shared<ScriptedTarget>();
    // Header and cipher text take 32 bytes and fit; the 36 of the trailer would end at 68.
    target->capacity = 60;
    EncryptedStream stream(target, u"secret", key.information, 0, 0);
    Write(stream, Text("hello"));
    stream.Flush();
    EXPECT_EQ(ChainCodes(TakeFileObjectError(stream)), Codes{kFileDiskFull});
  }
  {  // A cipher text that cannot be written: no trailer follows it.
    auto target = std::make_shared<ScriptedTarget>();
    target->fail_write = 0;
    EncryptedStream stream(target, u"secret", key.information, 0, 0);
    const Bytes plain(100000, 1);
    uint32_t done = 0;
    stream.Write(plain.data(), static_cast<uint32_t>(plain.size()), &done);
    // The length follows what was accepted, not what was asked, so it matches `done` however much
    // of the 100000 bytes the failing write let through.
    EXPECT_EQ(stream.GetDataLength(), done);
    stream.Flush();
    EXPECT_EQ(stream.GetEndPosition(), UINT64_MAX);
    EXPECT_TRUE(ErrorChainHasCode(TakeFileObjectError(stream), kFileWriteError));
    // The last event is a write, not a tag, so finishing never got as far as framing a trailer.
    EXPECT_EQ(target->events.back(), 0u);
  }
  {  // Clearing a failed write and finishing anyway must not complete a block that lost data.
    auto target = std::make_shared<ScriptedTarget>();
    target->fail_write = 0;
    EncryptedStream stream(target, u"secret", key.information, 0, 0);
    const Bytes plain(40, 7);
    uint32_t done = 0;
    stream.Write(plain.data(), static_cast<uint32_t>(plain.size()), &done);
    EXPECT_EQ(ChainCodes(TakeFileObjectError(stream)), Codes{kFileWriteError});
    // Taking the error emptied the slot, so the failure must be remembered elsewhere; otherwise
    // this call would append a trailer to a block with a hole.
    stream.Flush();
    EXPECT_EQ(ChainCodes(TakeFileObjectError(stream)), Codes{kFileWriteError});
    EXPECT_EQ(stream.GetEndPosition(), UINT64_MAX);
    EXPECT_TRUE(target->bytes.empty());
    EXPECT_EQ(target->flushes, 0u);
  }
}

TEST(EncryptedStream, WithoutAPasswordNothingIsEncrypted) {
  auto target = std::make_shared<ScriptedTarget>();
  EncryptedStream stream(target, u"", Crypto::EncryptionParameters{}, 10, 0);
  Write(stream, Text("plain"));
  stream.Flush();
  EXPECT_FALSE(stream.HasError());
  EXPECT_EQ(target->bytes, Text("plain"));
  // 10 + 5: the position is counted from `start`, although this target holds just the 5 bytes.
  EXPECT_EQ(stream.GetEndPosition(), 15u);  // what was written: no header, no trailer
}

// The trace hook is a plain function without a context argument, so what it hears is collected in
// a global, which each case clears first.
std::vector<std::string> g_assertions;
void RecordAssertion(int32_t, uint16_t, uint16_t, const char* text) {
  g_assertions.push_back(text);
}

// A password with no key information to go with it is a caller's mistake: reported as the
// stream is made, before its encrypting file refuses to go on without a key.
TEST(EncryptedStream, APasswordWithoutInformationIsReported) {
  const auto key = QuickKey(u"secret");
  const struct {
    std::u16string password;
    Crypto::EncryptionParameters information;
    bool refused;
  } cases[] = {
      {u"secret", {}, true},
      {u"secret", key.information, false},
      {u"", {}, false},
  };
  SetSafeAssertTraceHook(RecordAssertion);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused);
    SCOPED_TRACE(c.information.size());
    g_assertions.clear();
    bool refused = false;
    try {
      EncryptedStream stream(std::make_shared<ScriptedTarget>(), c.password, c.information, 0, 0);
    } catch (const Common::Error& error) {
      refused = true;
      EXPECT_EQ(error.GetCode(), kStreamFileError);
    }
    EXPECT_EQ(refused, c.refused);
    bool reported = false;
    for (const std::string& text : g_assertions) {
      // Compares only the beginning of the text; whatever follows the comma is left open.
      reported = reported ||
                 text.rfind("Assertion failed: password.empty() || !information.empty(),", 0) == 0;
    }
    EXPECT_EQ(reported, c.refused);
  }
  SetSafeAssertTraceHook(TraceAnsiText);
}

}  // namespace
