/*
 * Checks the segmented encryptor from outside: requests and writes go in through a wrapped file,
 * and a scripted inner file keeps the bytes, write sizes, requests and flushes that come out. A
 * usual test pads to open a segment, writes, fills the length to close it, then has openssl
 * decrypt the inner bytes, so the cipher text is judged by a second implementation. Other tests
 * pin the refusal of calls out of order and the lasting stop after a failed inner write.
 */
#include "plugin/streams/crypt/file_encryptor.h"

#include <gtest/gtest.h>

#include <string>

#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/testing/scripted_files.h"
#include "plugin/streams/crypt/crypt_requests.h"
#include "plugin/streams/crypt/testing/openssl_cbc.h"

namespace {

using Bytes = std::vector<uint8_t>;
using file_testing::ScriptedTarget;

// Byte 0 is the key format, 1 for AES, and the key bytes follow, so the vector is one longer than
// `size`. The values reach 32 * 7 = 224 without wrapping, so all key bytes differ and a shifted
// key shows.
Crypto::DataKey EncryptorKey(size_t size) {
  Crypto::DataKey key(size + 1);
  key[0] = 1;
  for (size_t i = 1; i <= size; ++i) key[i] = static_cast<uint8_t>(i * 7);
  return key;
}

// The openssl tool decrypts the cipher text that follows the block at `leading`.
Bytes OpensslDecrypt(const Crypto::DataKey& key, const Bytes& file, size_t leading, size_t end) {
  // The block at `leading` goes to openssl as the IV and not as cipher text, since the first data
  // block is chained to it. What comes back is data only, without the random block.
  const Bytes cipher(file.begin() + static_cast<long>(leading + 16),
                     file.begin() + static_cast<long>(end));
  return crypt_testing::OpensslCbcDecrypt(key.data() + 1, key.size() - 1, file.data() + leading,
                                          cipher, false);
}

// Wraps its own inner file and offers each request as a call that returns the answer. Members are
// destroyed in reverse order, so `encryptor` goes before `inner`, which it points to; keep it
// declared last.
struct EncryptorFixture {
  explicit EncryptorFixture(size_t key_size = 32) : key(EncryptorKey(key_size)) {
    EXPECT_FALSE(Crypto::WrapForEncryption(&inner, key, encryptor).HasError());
  }
  PadRequest Pad(uint64_t position) {
    PadRequest request;
    request.position = position;
    encryptor->IOCTL(&request);
    return request;
  }
  uint64_t FillLength() {
    FillLengthRequest request;
    encryptor->IOCTL(&request);
    return request.zeros;
  }
  // `done` starts at 0, so a write that is refused before anything is taken reads as 0.
  uint32_t Write(const Bytes& data) {
    uint32_t done = 0;
    encryptor->Write(data.data(), static_cast<uint32_t>(data.size()), &done);
    return done;
  }

  ScriptedTarget inner;
  Crypto::DataKey key;
  std::unique_ptr<o_file> encryptor;
};

// The step 31 is odd, so the values repeat only after 256 bytes and neighbouring blocks differ. A
// block lost, doubled or swapped with its neighbour changes the decrypted result.
Bytes CountingBytes(size_t size) {
  Bytes data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 31 + 5);
  return data;
}

TEST(FileEncryptor, SegmentStartsAlignedAfterRandomBytes) {
  EncryptorFixture f;
  // 100 is 4 past a boundary, so 12 alignment bytes lead to 112 and the leading block ends at 128:
  // 28 added. Only the 12 are written at once, as the leading block stays pending.
  const PadRequest answer = f.Pad(100);
  EXPECT_EQ(f.inner.write_sizes, std::vector<uint32_t>{12});
  EXPECT_EQ(uint64_t{answer.added}, 28u);
  EXPECT_EQ(answer.block_size, 16u);
  EXPECT_FALSE(f.encryptor->HasError());  // the inner file's "not supported" is no failure
}

// Runs each AES key length. The 5 letters need 11 zeros to fill a block, and with the leading
// block the file has 32 bytes.
TEST(FileEncryptor, ShortSegmentIsOneBlockAfterTheLeadingBlock) {
  for (const size_t key_size : {16, 24, 32}) {
    SCOPED_TRACE(key_size);
    EncryptorFixture f(key_size);
    f.Pad(0);
    EXPECT_EQ(f.Write({'h', 'e', 'l', 'l', 'o'}), 5u);
    EXPECT_EQ(f.FillLength(), 11u);
    ASSERT_EQ(f.inner.bytes.size(), 32u);
    Bytes expected = {'h', 'e', 'l', 'l', 'o'};
    expected.resize(16, 0);
    EXPECT_EQ(OpensslDecrypt(f.key, f.inner.bytes, 0, 32), expected);
  }
}

// The leading block and 1000 bytes make 1016. 62 whole blocks, 992 bytes, go out in one write and
// 24 bytes wait for more data or the end of the segment.
TEST(FileEncryptor, BulkWriteKeepsTheLastBlocksPending) {
  EncryptorFixture f;
  f.Pad(0);
  const Bytes data = CountingBytes(1000);
  EXPECT_EQ(f.Write(data), 1000u);
  EXPECT_EQ(f.inner.write_sizes, std::vector<uint32_t>{992});
  EXPECT_EQ(f.FillLength(), 8u);  // 24 pending, completed to 32
  ASSERT_EQ(f.inner.bytes.size(), 1024u);
  Bytes expected = data;
  // 1000 data bytes and 8 zeros; the leading block is not part of the decrypted text.
  expected.resize(1008, 0);
  EXPECT_EQ(OpensslDecrypt(f.key, f.inner.bytes, 0, 1024), expected);
  f.encryptor->Flush();
  EXPECT_FALSE(f.encryptor->HasError());
  EXPECT_EQ(f.inner.flushes, 1u);
}

TEST(FileEncryptor, SegmentsDecryptFromTheirOwnLeadingBlock) {
  EncryptorFixture f(16);
  f.Pad(0);
  const Bytes first = CountingBytes(77);
  f.Write(first);
  f.FillLength();
  const size_t second_start = f.inner.bytes.size();      // 16 + 80
  // The pad position is 1096, which is 8 past a boundary, so 8 alignment bytes and the leading
  // block give 24.
  const PadRequest answer = f.Pad(second_start + 1000);  // say 1000 bytes of trailer went between
  EXPECT_EQ(uint64_t{answer.added}, 16u + (16 - (second_start + 1000) % 16) % 16);
  // The trailer was only claimed and not written, so offsets in `inner.bytes` differ from file
  // positions here. The size after the pad is where the pending leading block will land.
  const size_t leading = f.inner.bytes.size();
  const Bytes second = CountingBytes(3000);
  // Pieces of 7 bytes do not divide a block, so blocks are put together across calls; the last
  // piece has 4 bytes.
  for (size_t at = 0; at < second.size(); at += 7)
    f.Write(Bytes(second.begin() + static_cast<long>(at),
                  second.begin() + static_cast<long>(std::min(at + 7, second.size()))));
  f.FillLength();
  Bytes expected = second;
  expected.resize(3008, 0);
  EXPECT_EQ(OpensslDecrypt(f.key, f.inner.bytes, leading, f.inner.bytes.size()), expected);
}

// Three orders are refused with the same code: a write before any pad, a flush while a segment is
// open, and a write after the segment was closed. The refused flush must not reach the inner file
// either.
TEST(FileEncryptor, RefusesWritesOutsideASegmentAndFlushInsideOne) {
  {
    EncryptorFixture f;
    EXPECT_EQ(f.Write({1, 2, 3}), 0u);
    EXPECT_EQ(f.encryptor->GetError().GetCode(), kFileInvalidUsage);
  }
  {
    EncryptorFixture f;
    f.Pad(0);
    f.Write({1, 2, 3});
    f.encryptor->Flush();
    EXPECT_EQ(f.encryptor->GetError().GetCode(), kFileInvalidUsage);
    EXPECT_EQ(f.inner.flushes, 0u);
  }
  {
    EncryptorFixture f;
    f.Pad(0);
    f.FillLength();
    EXPECT_EQ(f.Write({1}), 0u);
    EXPECT_EQ(f.encryptor->GetError().GetCode(), kFileInvalidUsage);
  }
}

// 16 + 10 = 26 is exactly where the open segment ends, so the pad adds nothing and starts no new
// chain.
TEST(FileEncryptor, PadAtTheOpenSegmentsEndContinuesIt) {
  EncryptorFixture f;
  f.Pad(0);
  f.Write(CountingBytes(10));
  const PadRequest answer = f.Pad(26);  // the leading block and 10 bytes, all pending
  EXPECT_EQ(uint64_t{answer.added}, 0u);
  EXPECT_EQ(answer.block_size, 16u);
  EXPECT_TRUE(f.inner.bytes.empty());
  EXPECT_EQ(f.inner.requests.size(), 1u);  // only the first pad reached the inner file
}

TEST(FileEncryptor, FillLengthWithoutSegmentChangesNothing) {
  EncryptorFixture f;
  FillLengthRequest request;
  // An arbitrary mark: if the encryptor answered the request without an open segment, it would be
  // overwritten.
  request.zeros = 1234;
  f.encryptor->IOCTL(&request);
  EXPECT_EQ(uint64_t{request.zeros}, 1234u);
  EXPECT_TRUE(f.inner.bytes.empty());
  EXPECT_FALSE(f.encryptor->HasError());
}

// A size of 31, one short of two blocks, is refused. 100 is accepted but works as 96, the whole
// blocks in it. Of the 1016 bytes, ten writes of 96 leave 56; 32 more go out and 24 stay pending.
TEST(FileEncryptor, OutputBufferSizeSetsTheBulkChunk) {
  EncryptorFixture f;
  BufferSizeRequest small;
  small.size = 31;
  f.encryptor->IOCTL(&small);
  EXPECT_EQ(f.encryptor->GetError().GetCode(), kFileInvalidUsage);

  EncryptorFixture g;
  BufferSizeRequest request;
  request.size = 100;
  g.encryptor->IOCTL(&request);
  g.Pad(0);
  g.Write(CountingBytes(1000));
  // 32 pending + 64 direct, then 96 at a time: 960 direct bytes in all.
  EXPECT_EQ(g.inner.write_sizes,
            (std::vector<uint32_t>{96, 96, 96, 96, 96, 96, 96, 96, 96, 96, 32}));
}

// A tag that comes while bytes are pending waits until the next inner write and is passed on just
// before it. Here 20 + 40 = 60 bytes: 32 go out after the tag and 28 remain, hence the 4 zeros.
TEST(FileEncryptor, ForwardsTagsBeforeTheBlocksTheyMark) {
  EncryptorFixture f;
  f.Pad(0);
  f.Write(CountingBytes(4));  // 20 pending
  TagRequest tag;
  tag.tag = 2;
  f.encryptor->IOCTL(&tag);
  EXPECT_EQ(f.inner.requests.size(), 1u);  // held while data is pending
  EXPECT_EQ(f.Write(CountingBytes(40)), 40u);
  EXPECT_EQ(f.inner.events, (std::vector<uint32_t>{kPadRequest, kTagRequest, 0}));
  EXPECT_FALSE(f.encryptor->HasError());  // "not supported" from the inner file is fine
  EXPECT_EQ(f.FillLength(), 4u);          // 28 pending
}

TEST(FileEncryptor, InnerErrorsMoveIntoTheSlot) {
  EncryptorFixture f;
  f.inner.fail_write = 0;
  f.Pad(0);
  f.Write(CountingBytes(1000));
  EXPECT_EQ(f.encryptor->GetError().GetCode(), kFileWriteError);
  // The error is moved, not copied: the inner file's slot is empty again afterwards.
  EXPECT_FALSE(f.inner.HasError());
  EXPECT_EQ(f.Write(CountingBytes(10)), 0u);
}

// The chain has moved past cipher text the inner file never took: once the owner clears the
// slot, a retry must not append blocks encrypted from that chain (they would decrypt to garbage),
// nor may a new segment start at a position the encryptor no longer knows.
TEST(FileEncryptor, FailedInnerWriteStopsTheEncryptor) {
  // `fail_write` is the index of the inner write that fails, UINT32_MAX for none, and `capacity`
  // is how many bytes the inner file takes. The rows break the stream at different points: in the
  // pad itself, in the first data write, between bulk chunks and inside a write.
  struct Case {
    const char* name;
    uint32_t fail_write;
    uint64_t capacity;
    uint64_t pad_at;
    size_t first_write;
    uint32_t code;
  } cases[] = {
      {"pending block", 0, UINT64_MAX, 0, 40, kFileWriteError},
      {"second bulk chunk", 1, UINT64_MAX, 0, 1000, kFileWriteError},
      {"alignment bytes", 0, UINT64_MAX, 100, 0, kFileWriteError},
      {"short write", UINT32_MAX, 40, 0, 1000, kFileDiskFull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncryptorFixture f;
    // Chunks of 128 split the 1000 bytes into several inner writes, so that there is a second one
    // to fail.
    BufferSizeRequest chunk;
    chunk.size = 128;
    f.encryptor->IOCTL(&chunk);
    f.inner.fail_write = c.fail_write;
    f.inner.capacity = c.capacity;
    f.Pad(c.pad_at);
    const uint32_t taken = f.Write(CountingBytes(c.first_write));
    ASSERT_EQ(f.encryptor->GetError().GetCode(), c.code);
    const Bytes on_disk = f.inner.bytes;
    if (c.fail_write == 1) {
      // What was reported taken is what went out after the leading block, and it decrypts.
      ASSERT_EQ(on_disk.size(), 16u + taken);
      const Bytes data = CountingBytes(c.first_write);
      EXPECT_EQ(OpensslDecrypt(f.key, on_disk, 0, on_disk.size()),
                Bytes(data.begin(), data.begin() + taken));
    }

    // Empties the slot and lifts the inner file's fault. From here on only the encryptor's own
    // memory of the failure can refuse a call.
    TakeFileObjectError(*f.encryptor);
    f.inner.fail_write = UINT32_MAX;
    f.inner.capacity = UINT64_MAX;
    EXPECT_EQ(f.Write(CountingBytes(10)), 0u);
    // Taking the error empties the slot again, so each following check sees an error recorded by
    // its own call and not one left over.
    EXPECT_EQ(TakeFileObjectError(*f.encryptor).GetCode(), c.code);
    EXPECT_EQ(f.FillLength(), 0u);
    EXPECT_EQ(TakeFileObjectError(*f.encryptor).GetCode(), c.code);
    // This is the true end of the inner file, and even so no new segment may start.
    f.Pad(on_disk.size());
    EXPECT_EQ(TakeFileObjectError(*f.encryptor).GetCode(), c.code);
    f.encryptor->Flush();
    EXPECT_EQ(TakeFileObjectError(*f.encryptor).GetCode(), c.code);
    // None of the four calls may have added a byte or passed on the flush.
    EXPECT_EQ(f.inner.bytes, on_disk);
    EXPECT_EQ(f.inner.flushes, 0u);
  }
}

// Format 2 succeeds but leaves the pointer null, so callers must test the pointer as well as the
// error. `DataKey(20, 1)` is a format byte 1 with 19 key bytes, which is no AES length.
TEST(WrapForEncryption, WrapsOnlyAesKeys) {
  ScriptedTarget inner;
  std::unique_ptr<o_file> encryptor;
  EXPECT_FALSE(Crypto::WrapForEncryption(&inner, {2, 'p', 0}, encryptor).HasError());
  EXPECT_EQ(encryptor, nullptr);
  EXPECT_EQ(Crypto::WrapForEncryption(nullptr, EncryptorKey(32), encryptor).GetCode(),
            kFileOpenError);
  EXPECT_EQ(Crypto::WrapForEncryption(&inner, Crypto::DataKey(20, 1), encryptor).GetCode(),
            kFileCorrupted);
  EXPECT_EQ(encryptor, nullptr);
}

}  // namespace
