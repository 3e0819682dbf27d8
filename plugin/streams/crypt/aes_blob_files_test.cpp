/*
 * Tests the encrypting and decrypting files against each other, against OpenSSL and against
 * hand-made streams. Encrypt does one write and the Flush that completes the blob; Decrypt reads
 * until an empty read or an error and keeps both the data and the error chain. RawStream makes
 * streams with padding the writer would not produce. Further tests cover use after Flush, refused
 * requests and keys of the wrong kind.
 */
#include "plugin/streams/crypt/aes_blob_files.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <string>

#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/testing/file_testing.h"
#include "plugin/file/model/testing/scripted_files.h"
#include "plugin/streams/crypt/crypt_requests.h"
#include "plugin/streams/crypt/stream_wrapping.h"
#include "plugin/streams/crypt/testing/openssl_cbc.h"
#include "plugin/streams/stream_errors.h"

namespace {

using Bytes = std::vector<uint8_t>;
using file_testing::ChainCodes;
using file_testing::ChunkedSource;
using file_testing::ScriptedTarget;

// The first byte is the format byte, 1 for AES, and size counts only the key bytes after it.
Crypto::DataKey Key(size_t size) {
  Crypto::DataKey key(size + 1);
  key[0] = 1;
  for (size_t i = 1; i <= size; ++i) key[i] = static_cast<uint8_t>(i * 13 + 1);
  return key;
}

// Steps of 7 give neighbouring blocks different contents, so a lost or repeated one shows in a
// comparison.
Bytes Counting(size_t size) {
  Bytes data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  return data;
}

Bytes Encrypt(const Crypto::DataKey& key, const Bytes& data) {
  auto target = std::make_shared<ScriptedTarget>();
  auto file = Crypto::CreateAESEncryptingOFile(target, key);
  uint32_t done = 0;
  file->Write(data.data(), static_cast<uint32_t>(data.size()), &done);
  EXPECT_EQ(done, data.size());
  file->Flush();
  EXPECT_FALSE(file->HasError());
  return target->bytes;
}

// The codes run from the outermost error to its cause and are empty after a normal end.
struct ReadResult {
  Bytes data;
  std::vector<uint32_t> codes;
};

ReadResult Decrypt(const Crypto::DataKey& key, const Bytes& stream, uint32_t read_size,
                   uint32_t chunk = 1 << 20) {
  auto file = Crypto::CreateAESDecryptingIFile(std::make_shared<ChunkedSource>(stream, chunk), key);
  ReadResult result;
  Bytes buffer(read_size);
  for (;;) {
    uint32_t got = 0;
    file->Read(buffer.data(), read_size, &got);
    // Taken before the error check, since one Read can deliver bytes and fail: a stream cut inside
    // its second data block gives 16 bytes and the error in the same call.
    result.data.insert(result.data.end(), buffer.begin(), buffer.begin() + got);
    if (file->HasError()) {
      result.codes = ChainCodes(file->GetError());
      return result;
    }
    if (got == 0) return result;
  }
}

// The sizes are 16 + 16 for no data, 16 + 32 for 20 bytes and 16 + 48 for 32, where a full block
// of padding follows data that already ends on a block boundary.
TEST(AESEncryptingOFile, WritesLeadingBlockAndPaddedData) {
  EXPECT_EQ(Encrypt(Key(32), {}).size(), 32u);
  EXPECT_EQ(Encrypt(Key(32), Counting(20)).size(), 48u);
  EXPECT_EQ(Encrypt(Key(16), Counting(32)).size(), 64u);
}

TEST(AESEncryptingOFile, OpensslDecodesTheBlob) {
  for (const size_t key_size : {16, 24, 32}) {
    for (const size_t size : {0, 20, 4096}) {
      SCOPED_TRACE(testing::Message() << key_size << " " << size);
      const Crypto::DataKey key = Key(key_size);
      const Bytes data = Counting(size);
      const Bytes blob = Encrypt(key, data);
      EXPECT_EQ(crypt_testing::OpensslCbcDecrypt(key.data() + 1, key_size, blob.data(),
                                                 Bytes(blob.begin() + 16, blob.end()), true),
                data);
    }
  }
}

TEST(AESDecryptingIFile, RoundTripsWithAnyReadAndSourceSizes) {
  const Crypto::DataKey key = Key(24);
  for (const size_t size : {0, 1, 15, 16, 17, 20, 1000, 100000}) {
    const Bytes data = Counting(size);
    const Bytes blob = Encrypt(key, data);
    // Reads of 1 and 16 bytes go through DecryptSmall; larger ones start in DecryptLarge and can
    // finish a remainder of up to 16 bytes in DecryptSmall.
    for (const uint32_t read_size : {1u, 16u, 17u, 4096u, 1u << 20}) {
      for (const uint32_t chunk : {3u, 1u << 20}) {
        SCOPED_TRACE(testing::Message() << size << " read " << read_size << " chunk " << chunk);
        const ReadResult result = Decrypt(key, blob, read_size, chunk);
        EXPECT_TRUE(result.codes.empty());
        EXPECT_TRUE(result.data == data);
      }
    }
  }
}

// A stream of the leading block and `plain` (whole blocks) under CBC, padding left to the caller.
Bytes RawStream(const Crypto::DataKey& key, const Bytes& plain) {
  // This block both opens the stream and is the chaining value for the encryption below. The
  // cipher there is AES-256, so the key must hold 32 bytes.
  Bytes stream(16, 0x5C);
  Bytes cipher(plain.size());
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int written = 0;
  EVP_EncryptInit_ex(context, EVP_aes_256_cbc(), nullptr, key.data() + 1, stream.data());
  EVP_CIPHER_CTX_set_padding(context, 0);
  EVP_EncryptUpdate(context, cipher.data(), &written, plain.data(), static_cast<int>(plain.size()));
  EVP_CIPHER_CTX_free(context);
  stream.insert(stream.end(), cipher.begin(), cipher.end());
  return stream;
}

TEST(AESDecryptingIFile, RefusesBadEndsAndPadding) {
  const Crypto::DataKey key = Key(32);
  Bytes last_17(16, 17);
  Bytes mixed_3(16, 3);
  // The last byte claims 3 bytes of padding, places 13 to 15, and place 14 disagrees.
  mixed_3[14] = 4;
  // A last byte of 0 takes nothing off, so all 16 bytes are delivered.
  Bytes zero_pad = Counting(16);
  zero_pad[15] = 0;
  Bytes blob = Encrypt(key, Counting(40));
  // Forty bytes make a blob of 16 + 48 = 64. Cut to 36, it has the leading block, one whole block
  // and 4 bytes, so the first data block comes out and the end falls inside the second.
  blob.resize(36);
  const struct {
    const char* label;
    Bytes stream;
    size_t delivered;
    std::vector<uint32_t> codes;
  } kCases[] = {
      {"leading block only", Bytes(16, 1), 0, {kFileEndReached}},
      {"ends inside a block", blob, 16, {kStreamFormatError, kFileEndReached}},
      {"padding byte 17", RawStream(key, last_17), 0, {kStreamFormatError}},
      {"padding 3 with a stray byte", RawStream(key, mixed_3), 0, {kStreamFormatError}},
      {"padding byte 0 keeps the block", RawStream(key, zero_pad), 16, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    const ReadResult result = Decrypt(key, c.stream, 100);
    EXPECT_EQ(result.data.size(), c.delivered);
    EXPECT_EQ(result.codes, c.codes);
  }
}

TEST(AESEncryptingOFile, IsClosedByItsFlush) {
  // Call 0 is a second Flush, which returns without an error; Write and IOCTL are refused. In each
  // case the target must see no more bytes and no second flush.
  for (const int call : {0, 1, 2}) {
    SCOPED_TRACE(call);
    auto target = std::make_shared<ScriptedTarget>();
    target->ioctl_code = 0;
    auto file = Crypto::CreateAESEncryptingOFile(target, Key(16));
    file->Flush();
    const Bytes written = target->bytes;
    uint32_t done = 0;
    TagRequest tag;
    if (call == 0) file->Flush();
    if (call == 1) file->Write("x", 1, &done);
    if (call == 2) file->IOCTL(&tag);
    EXPECT_EQ(file->GetError().GetCode(), call == 0 ? 0u : kStreamFinishedError);
    EXPECT_EQ(target->bytes, written);
    EXPECT_EQ(target->flushes, 1u);
  }
}

TEST(AESEncryptingOFile, PadsItselfAndRefusesPadRequests) {
  auto target = std::make_shared<ScriptedTarget>();
  auto file = Crypto::CreateAESEncryptingOFile(target, Key(16));
  // Counted after creation, so requests sent while the encryptor is set up do not matter.
  const size_t requests = target->requests.size();
  PadRequest pad;
  file->IOCTL(&pad);
  EXPECT_EQ(file->GetError().GetCode(), kFileNotSupported);
  EXPECT_EQ(target->requests.size(), requests);
}

using file_testing::Thrown;

TEST(AESBlobFiles, RefuseKeysThatAreNotAesKeys) {
  auto target = std::make_shared<ScriptedTarget>();
  auto source = std::make_shared<ChunkedSource>(Bytes());
  // The third key has the AES format byte but 20 key bytes, a length AES does not have, so it
  // passes the format check and is refused when AesCbc finds no cipher.
  for (const Crypto::DataKey& key :
       {Crypto::DataKey{0, 'p', 'w'}, Crypto::DataKey{2, 'p', 0}, Crypto::DataKey(21, 1)}) {
    SCOPED_TRACE(key.size());
    EXPECT_EQ(Thrown([&] { Crypto::CreateAESDecryptingIFile(source, key); }).GetCode(),
              kStreamFormatError);
  }
  // A password key would let the data through in clear.
  for (const Crypto::DataKey& key : {Crypto::DataKey{0, 'p', 'w'}, Crypto::DataKey{2, 'p', 0}}) {
    EXPECT_EQ(Thrown([&] { Crypto::CreateAESEncryptingOFile(target, key); }).GetCode(),
              kStreamFormatError);
  }
  EXPECT_TRUE(target->bytes.empty());
}

TEST(WrapForEncryptingWithADataKey, NeverGoesOnWithoutAKey) {
  auto target = std::make_shared<ScriptedTarget>();
  uint32_t added = 0;
  uint32_t alignment = 0;
  const Common::Error error =
      Thrown([&] { Crypto::WrapForEncrypting(target, {}, added, alignment); });
  EXPECT_EQ(ChainCodes(error), (std::vector<uint32_t>{kStreamFileError, kFileInvalidUsage}));
  // The same pointer back means that nothing was wrapped, so a caller that must encrypt has to
  // check the key format itself.
  auto same = Crypto::WrapForEncrypting(target, {2, 'p', 0}, added, alignment);
  EXPECT_EQ(same, target);
  EXPECT_EQ(alignment, 1u);
  auto encryptor = Crypto::WrapForEncrypting(target, Key(32), added, alignment);
  EXPECT_NE(encryptor, target);
  EXPECT_EQ(added, 16u);
  EXPECT_EQ(alignment, 16u);
}

}  // namespace
