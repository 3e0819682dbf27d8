/*
 * Checks the segmented AES-CBC reader against files made by the matching encryptor, so each
 * expected value is the plain text that went in. Helpers encrypt a pattern into a byte vector, and
 * a recording inner file then serves those bytes to the decryptor and logs the reads and requests
 * that reach it. The tests compare both the decrypted bytes and that log, because reading too much
 * or across a volume start can matter even when the bytes come out right. In a file of one
 * segment, plain byte n sits at position 16 + n, and zeros complete the last block.
 */
#include "plugin/streams/crypt/file_decryptor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <thread>

#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/file_requests.h"
#include "plugin/file/model/testing/recording_ri_file.h"
#include "plugin/streams/crypt/crypt_requests.h"
#include "plugin/streams/crypt/file_encryptor.h"

namespace {

using Bytes = std::vector<uint8_t>;
using file_testing::RecordingRiFile;

// Builds a format-1 key: one format byte, then `size` key bytes, so an AES-256 key takes 33 bytes.
// The values wrap modulo 256; with i = 32 the sum 355 is stored as 99.
Crypto::DataKey DecryptorKey(size_t size) {
  Crypto::DataKey key(size + 1);
  key[0] = 1;
  for (size_t i = 1; i <= size; ++i) key[i] = static_cast<uint8_t>(i * 11 + 3);
  return key;
}

// The generator's output sequence is fixed by the C++ standard, so a seed gives the same bytes in
// every run and a failing range can be reproduced.
Bytes Pattern(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes data(size);
  for (auto& byte : data) byte = static_cast<uint8_t>(random());
  return data;
}

// Collects cipher text; a "WPAD" may put `header_bytes` of its own in front of the segment, as a
// volume header of a layer below would.
class CipherTarget : public o_file {
 public:
  Bytes bytes;
  // Set this between segments to give only the later ones a header.
  uint32_t header_bytes = 0;
  void Write(const void* buffer, uint32_t size, uint32_t* done) override {
    const auto* data = static_cast<const uint8_t*>(buffer);
    bytes.insert(bytes.end(), data, data + size);
    *done = size;
  }
  // Requests other than the padding one return without an error, which the encryptor takes as
  // accepted. The size goes into `added` because the encryptor derives its own position from
  // `position + added` and aligns the leading block from there.
  void IOCTL(void* request) override {
    if (GetRequestCode(request) != kPadRequest || header_bytes == 0) return;
    bytes.insert(bytes.end(), header_bytes, 0xEE);
    static_cast<PadRequest*>(request)->added += header_bytes;
  }
};

// Appends one segment holding `plain` at the target's end; returns where its data starts.
uint64_t AppendSegment(o_file& encryptor, const CipherTarget& target, const Bytes& plain) {
  PadRequest pad;
  // The encryptor counts its position from this value, so it must be the target's real end. With
  // 64 bytes present and a 4-byte header, `added` comes back as 4 + 12 alignment bytes + 16 for
  // the leading block, and the data starts at 96.
  pad.position = target.bytes.size();
  encryptor.IOCTL(&pad);
  const uint64_t data_start = pad.position + pad.added;
  uint32_t done = 0;
  encryptor.Write(plain.data(), static_cast<uint32_t>(plain.size()), &done);
  // Ending the segment pads the data with zeros to a whole block and writes out what the encryptor
  // still holds back. Without it the tail of `plain` would never reach the target.
  FillLengthRequest fill;
  encryptor.IOCTL(&fill);
  EXPECT_FALSE(encryptor.HasError());
  return data_start;
}

// One segment at position 0: the plain view holds `plain` from position 16.
Bytes EncryptedFile(const Crypto::DataKey& key, const Bytes& plain) {
  // Declared before the encryptor, which refers to it, so that it is destroyed after it.
  CipherTarget target;
  std::unique_ptr<o_file> encryptor;
  EXPECT_FALSE(Crypto::WrapForEncryption(&target, key, encryptor).HasError());
  AppendSegment(*encryptor, target, plain);
  return target.bytes;
}

// Owns the inner file and the decryptor over it. The member order matters: `inner` is built first
// and destroyed last, as the decryptor requires.
struct Reader {
  Reader(const Crypto::DataKey& key, Bytes cipher) : inner(std::move(cipher)) {
    EXPECT_FALSE(Crypto::WrapForDecryption(&inner, key, decryptor).HasError());
  }
  // Makes exactly one Read call, so the result is shorter than `size` at the end of the file and
  // empty when the read is refused. Errors stay in the decryptor's slot for the test to check.
  Bytes ReadAt(uint64_t position, uint32_t size) {
    decryptor->Seek(position);
    Bytes out(size);
    uint32_t done = 0;
    decryptor->Read(out.data(), size, &done);
    out.resize(done);
    return out;
  }
  pread_file& PositionalReader() {
    PreadRequest request;
    decryptor->IOCTL(&request);
    pread_file* reader = request.reader;  // a packed field: copied, not bound to a reference
    EXPECT_NE(reader, nullptr);
    return *reader;
  }

  RecordingRiFile inner;
  std::unique_ptr<ri_file> decryptor;
};

// Reads from position 16 on in the sizes `next` picks, as a stream reader makes them, until
// `total` bytes came or a read brought none.
Bytes ReadSequentially(ri_file& decryptor, size_t total,
                       const std::function<uint32_t(uint32_t)>& next) {
  // Position 16 is the first that holds data; a read from 0 would be refused.
  decryptor.Seek(16);
  Bytes whole;
  for (uint32_t size = 1; whole.size() < total; size = next(size)) {
    Bytes part(size);
    uint32_t done = 0;
    decryptor.Read(part.data(), size, &done);
    EXPECT_FALSE(decryptor.HasError());
    if (done == 0) break;
    whole.insert(whole.end(), part.begin(), part.begin() + done);
  }
  whole.resize(total);  // the zeros that completed the last block
  return whole;
}

// The 77 plain bytes plus 3 zeros fill five blocks, so with the leading block the file has 96
// bytes. Starts run from 16 to 96 and ends go up to 3 past the file, which covers each alignment
// as well as reads at the very end.
TEST(FileDecryptor, EveryRangeOfASmallFileReadsThePlainText) {
  for (const size_t key_size : {16, 24, 32}) {
    SCOPED_TRACE(key_size);
    const Crypto::DataKey key = DecryptorKey(key_size);
    const Bytes plain = Pattern(77, 1);
    Reader reader(key, EncryptedFile(key, plain));
    // Positions below 16 hold the leading block; the last block ends in zeros.
    Bytes view(16 + 80, 0);
    std::copy(plain.begin(), plain.end(), view.begin() + 16);
    for (uint64_t position = 16; position <= view.size(); ++position) {
      for (uint32_t size = 0; position + size <= view.size() + 3; ++size) {
        // Read clips at the end without an error: 9 bytes asked at 90 give the 6 up to 96, and a
        // read at 96 gives none.
        const uint64_t end = std::min<uint64_t>(position + size, view.size());
        ASSERT_EQ(reader.ReadAt(position, size), Bytes(view.begin() + static_cast<long>(position),
                                                       view.begin() + static_cast<long>(end)))
            << position << "+" << size;
        ASSERT_FALSE(reader.decryptor->HasError());
      }
    }
  }
}

TEST(FileDecryptor, RandomRangesOfALargeFileReadThePlainText) {
  const Crypto::DataKey key = DecryptorKey(32);
  const Bytes plain = Pattern(300000, 2);
  Reader reader(key, EncryptedFile(key, plain));
  std::mt19937 random(3);
  for (int i = 0; i < 500; ++i) {
    // Starts anywhere in the data, with lengths up to 69999, so some ranges run past the end and
    // are clipped below before comparing.
    const uint64_t position = 16 + random() % plain.size();
    const uint32_t size = static_cast<uint32_t>(random() % 70000);
    const uint64_t end = std::min<uint64_t>(position + size, 16 + plain.size());
    const Bytes got = reader.ReadAt(position, size);
    ASSERT_GE(got.size(), end - position);
    ASSERT_EQ(Bytes(got.begin(), got.begin() + static_cast<long>(end - position)),
              Bytes(plain.begin() + static_cast<long>(position - 16),
                    plain.begin() + static_cast<long>(end - 16)));
  }
  // The sizes go 1, 4, 13, 40, 121, 364 and so on, so successive reads begin at changing offsets
  // within a block and must carry the chain from one call to the next.
  EXPECT_EQ(ReadSequentially(*reader.decryptor, plain.size(),
                             [](uint32_t size) { return size * 3 % 5000 + 1; }),
            plain);
}

TEST(FileDecryptor, ReadsBelowTheFirstBlockAreRefused) {
  const Crypto::DataKey key = DecryptorKey(16);
  Reader reader(key, EncryptedFile(key, Pattern(40, 4)));
  // The range covers 15 to 18, so three of its bytes are data; it is refused as a whole, not
  // clipped to start at 16.
  EXPECT_TRUE(reader.ReadAt(15, 4).empty());
  EXPECT_EQ(TakeFileObjectError(*reader.decryptor).GetCode(), kFileInvalidUsage);
  uint32_t done = 0;
  uint8_t byte;
  // The positional reader reports the same code as its return value, not through the slot.
  EXPECT_EQ(reader.PositionalReader().Pread(&byte, 15, 1, &done).GetCode(), kFileInvalidUsage);
}

TEST(FileDecryptor, SmallReadsUseTheChainAndTheOneBlockCache) {
  const Crypto::DataKey key = DecryptorKey(32);
  const Bytes plain = Pattern(100, 5);
  Reader reader(key, EncryptedFile(key, plain));
  reader.inner.answers[kAdviceRequest] = 0;
  // Position 37 lies in the block from 32 to 47, and decrypting that takes the cipher block before
  // it, at 16. Hence two inner reads for ten bytes.
  EXPECT_EQ(reader.ReadAt(37, 10), Bytes(plain.begin() + 21, plain.begin() + 31));
  ASSERT_EQ(reader.inner.reads.size(), 2u);
  EXPECT_EQ(reader.inner.reads[0].position, 16u);  // the chaining block
  EXPECT_EQ(reader.inner.reads[1].position, 32u);
  // Cleared before each step, so that the counts below belong to one read alone.
  reader.inner.reads.clear();
  EXPECT_EQ(reader.ReadAt(47, 2), Bytes(plain.begin() + 31, plain.begin() + 33));
  ASSERT_EQ(reader.inner.reads.size(), 1u);  // byte 47 from the cache, 48 from its block
  EXPECT_EQ(reader.inner.reads[0].position, 48u);
  reader.inner.reads.clear();
  // Three whole blocks from 64 to 111. The chaining block at 48 was the last one fetched, so it
  // isn't read again.
  EXPECT_EQ(reader.ReadAt(64, 48), Bytes(plain.begin() + 48, plain.begin() + 96));
  ASSERT_EQ(reader.inner.reads.size(), 1u);  // straight into the caller's buffer
  EXPECT_EQ(reader.inner.reads[0].size, 48u);
}

TEST(FileDecryptor, ShortInnerReadsLoseNothing) {
  const Crypto::DataKey key = DecryptorKey(16);
  const Bytes plain = Pattern(500, 6);
  Reader reader(key, EncryptedFile(key, plain));
  // Twenty is no multiple of 16, so an inner read can end inside a cipher block, and the partial
  // block must not be lost or decrypted early.
  reader.inner.read_limit = 20;
  // The first read takes one byte, so the first 64-byte request starts at 17, off the block
  // boundary.
  EXPECT_EQ(ReadSequentially(*reader.decryptor, plain.size(), [](uint32_t) { return 64u; }), plain);
}

TEST(FileDecryptor, PositionalReadsDecryptWholeBlocks) {
  const Crypto::DataKey key = DecryptorKey(32);
  const Bytes plain = Pattern(100, 7);  // cipher file of 128 bytes
  Reader reader(key, EncryptedFile(key, plain));
  pread_file& pread = reader.PositionalReader();
  Bytes out(10);
  uint32_t done = 0;
  // Position 40 is plain byte 24; the range begins and ends inside blocks, and only the ten bytes
  // asked for are delivered.
  EXPECT_FALSE(pread.Pread(out.data(), 40, 10, &done).HasError());
  EXPECT_EQ(done, 10u);
  EXPECT_EQ(out, Bytes(plain.begin() + 24, plain.begin() + 34));
  // Past the end: the whole blocks there are, and the inner reader's error.
  out.assign(40, 0);
  const Common::Error error = pread.Pread(out.data(), 100, 40, &done);
  EXPECT_EQ(error.GetCode(), kFileEndReached);
  // The file ends at 128, so 28 of the 40 bytes exist: 16 of plain text from byte 84 on, then the
  // 12 zeros that completed the last block. Unlike Read, Pread returns an error together with the
  // bytes it did deliver.
  EXPECT_EQ(done, 28u);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 16, plain.begin() + 84));
  EXPECT_TRUE(reader.inner.reads.empty());  // the positional reader only
}

TEST(FileDecryptor, PositionalReadsRunConcurrently) {
  const Crypto::DataKey key = DecryptorKey(32);
  const Bytes plain = Pattern(1 << 20, 8);
  Reader reader(key, EncryptedFile(key, plain));
  pread_file& pread = reader.PositionalReader();
  // The threads only count failures; the one check follows after they have joined.
  std::atomic<int> mismatches = 0;
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 8; ++t) {
    // `t` is captured by value because the loop changes it while the threads run; it seeds each
    // thread with its own repeatable ranges.
    threads.emplace_back([&, t] {
      std::mt19937 random(t);
      Bytes out;
      for (int i = 0; i < 300; ++i) {
        // The largest start plus the largest size ends one byte before the end of the file, so a
        // short read or an error here is a real failure.
        const uint64_t position = 16 + random() % (plain.size() - 9000);
        const uint32_t size = 1 + random() % 9000;
        out.resize(size);
        uint32_t done = 0;
        if (pread.Pread(out.data(), position, size, &done).HasError() || done != size ||
            !std::equal(out.begin(), out.end(), plain.begin() + static_cast<long>(position - 16)))
          ++mismatches;
      }
    });
  }
  // Sequential reads go on beside them.
  for (uint64_t position = 16; position < plain.size(); position += 70001) {
    // Seek and Read keep state in the decryptor, so only this thread uses them while the others
    // stay with Pread. The step of 70001 is 1 modulo 16, which moves the start by one byte within
    // the block each time.
    const Bytes got = reader.ReadAt(position, 5000);
    if (!std::equal(got.begin(), got.end(), plain.begin() + static_cast<long>(position - 16)))
      ++mismatches;
  }
  // Joining comes before the count is read and before the reader, which the threads use by
  // reference, goes away.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, 0);
}

// An inner file that holds its bytes in memory lends them ("MVEW"): the aligned part of a read is
// decrypted from there straight into the caller's buffer, never read through a copy.
TEST(FileDecryptor, AnInnerFileInMemoryIsDecryptedFromItsOwnBytes) {
  const Crypto::DataKey key = DecryptorKey(32);
  const Bytes plain = Pattern(5000, 13);
  const Bytes cipher = EncryptedFile(key, plain);
  Reader reader(key, cipher);
  reader.inner.answers = {{kAdviceRequest, 0}, {kRequestMemoryView, 0}};
  // Lends the bytes of `cipher`, which is declared before the reader and so outlives it. The
  // position is clamped, so a request past the end gets an empty view instead of a pointer outside
  // the vector.
  reader.inner.on_request = [&cipher](void* request) {
    if (GetRequestCode(request) != kRequestMemoryView) return;
    auto* view = static_cast<MemoryViewRequest*>(request);
    const uint64_t position = std::min<uint64_t>(uint64_t{view->position}, cipher.size());
    view->data = cipher.data() + position;
    view->size = cipher.size() - position;
  };
  std::mt19937 random(14);
  for (int i = 0; i < 300; ++i) {
    // The file has 5024 bytes and starts go up to 5035, so some reads begin past its end; these
    // must bring no error either.
    const uint64_t position = 16 + random() % (plain.size() + 20);
    const uint32_t size = static_cast<uint32_t>(random() % 1200);
    const uint64_t end = std::min<uint64_t>(position + size, 16 + plain.size());
    const Bytes got = reader.ReadAt(position, size);
    ASSERT_FALSE(reader.decryptor->HasError());
    // Written as a sum because `end` can lie below `position`: at 5030 it is 5016, and the
    // unsigned difference would wrap to a huge number.
    ASSERT_GE(got.size() + position, end) << position << "+" << size;
    if (end > position) {
      ASSERT_EQ(Bytes(got.begin(), got.begin() + static_cast<long>(end - position)),
                Bytes(plain.begin() + static_cast<long>(position - 16),
                      plain.begin() + static_cast<long>(end - 16)))
          << position << "+" << size;
    }
  }
  // A larger read would mean that whole blocks were fetched by copying instead of being taken from
  // the lent memory.
  for (const auto& read : reader.inner.reads) EXPECT_LE(read.size, 16u);  // blocks for the cache

  // The same through a real memory file, read in odd sizes from the start.
  buf_ifile<uint8_t> memory(cipher.data(), static_cast<uint32_t>(cipher.size()));
  std::unique_ptr<ri_file> decryptor;
  ASSERT_FALSE(Crypto::WrapForDecryption(&memory, key, decryptor).HasError());
  EXPECT_EQ(
      ReadSequentially(*decryptor, plain.size(), [](uint32_t size) { return size * 7 % 900 + 1; }),
      plain);
}

// Long positional reads take their whole blocks straight into the caller's buffer: every start
// and end within a block, and the end of the file.
TEST(FileDecryptor, LongPositionalReadsDecryptEveryAlignment) {
  const Crypto::DataKey key = DecryptorKey(24);
  const Bytes plain = Pattern(12000, 15);  // cipher file of 12016 bytes
  Reader reader(key, EncryptedFile(key, plain));
  pread_file& pread = reader.PositionalReader();
  // The 34 starts and 34 sizes pair each offset within a block with each possible end offset,
  // while the middle always holds many whole blocks.
  for (uint64_t position = 16; position < 50; ++position) {
    for (uint32_t size = 5000; size < 5034; ++size) {
      Bytes out(size);
      uint32_t done = 0;
      ASSERT_FALSE(pread.Pread(out.data(), position, size, &done).HasError());
      ASSERT_EQ(done, size);
      ASSERT_EQ(out, Bytes(plain.begin() + static_cast<long>(position - 16),
                           plain.begin() + static_cast<long>(position - 16 + size)))
          << position << "+" << size;
    }
  }
  // Past the end: the whole blocks there are, and the inner reader's error.
  for (const uint64_t position : {7000u, 7001u, 7016u}) {
    Bytes out(6000);
    uint32_t done = 0;
    EXPECT_EQ(pread.Pread(out.data(), position, 6000, &done).GetCode(), kFileEndReached);
    // From 7000, 5016 bytes remain. The 12000 plain bytes fill their blocks exactly, so no zeros
    // follow and the result can be compared up to `plain.end()`.
    EXPECT_EQ(done, 12016 - position);
    out.resize(done);
    EXPECT_EQ(out, Bytes(plain.begin() + static_cast<long>(position - 16), plain.end()));
  }
}

TEST(FileDecryptor, RequestsAreRewrittenIntoCipherRanges) {
  const Crypto::DataKey key = DecryptorKey(16);
  Reader reader(key, Pattern(1000, 9));  // the requests need no valid cipher text
  RecordingRiFile& inner = reader.inner;
  // The checks below copy whole request structs out of the log, so the recording needs the full
  // size of these two kinds.
  inner.request_bytes = {{kPreloadRequest, sizeof(PreloadRequest)},
                         {kAdviceRequest, sizeof(AdviceRequest)}};
  inner.answers = {{kPreloadRequest, 0}, {kAdviceRequest, 0}};

  PreloadRequest preload;
  preload.offset = 40;
  preload.length = 10;
  reader.decryptor->IOCTL(&preload);
  PreloadRequest sent;
  std::memcpy(&sent, inner.requests.back().data(), sizeof(sent));
  // Bytes 40 to 49 touch the blocks from 32 to 63, and the chaining block at 16 comes in front: 16
  // to 63, which is 48 bytes.
  EXPECT_EQ(uint64_t{sent.offset}, 16u);  // packed fields: copied, not bound to references
  EXPECT_EQ(uint64_t{sent.length}, 48u);
  EXPECT_EQ(uint64_t{preload.offset}, 40u);  // the caller's request stays

  AdviceRequest other_kind;
  other_kind.kind = 2;
  // Advice of kind 2 must not reach the inner file, so the log has to keep its length.
  const size_t before = inner.requests.size();
  reader.decryptor->IOCTL(&other_kind);
  EXPECT_EQ(inner.requests.size(), before);

  AdviceRequest advice;
  advice.start = 100;
  advice.size = 30;
  reader.decryptor->IOCTL(&advice);
  AdviceRequest advised;
  std::memcpy(&advised, inner.requests.back().data(), sizeof(advised));
  EXPECT_EQ(uint64_t{advised.start}, 80u);  // the chaining block too
  // Bytes 100 to 129 touch the blocks from 96 to 143; with the chaining block at 80 that makes 64
  // bytes.
  EXPECT_EQ(uint64_t{advised.size}, 64u);

  AlignedSizeRequest aligned;
  reader.decryptor->IOCTL(&aligned);  // the inner file does not know it: its size
  // The inner size of 1000 is rounded down to 62 whole blocks. The inner file's refusal must not
  // stay in the slot, as the next check shows.
  EXPECT_EQ(uint64_t{aligned.value}, 992u);
  EXPECT_FALSE(reader.decryptor->HasError());

  BlockSizeRequest block_size;
  // An error is placed in the slot first to show that the block size is answered even then.
  SetFileObjectError(*reader.decryptor, MakeFileError(TARVO_ERROR_SITE(1), kFileReadError));
  reader.decryptor->IOCTL(&block_size);
  EXPECT_EQ(block_size.size, 16u);
  // Empties the slot, so that the code checked below comes from the reassign request and not from
  // the error set above.
  TakeFileObjectError(*reader.decryptor);

  CodeOnlyRequest reassign{kReassignRequest};
  reader.decryptor->IOCTL(&reassign);
  EXPECT_EQ(reader.decryptor->GetError().GetCode(), kFileNotSupported);
}

TEST(FileDecryptor, AdviceStopsForGoodWhenTheInnerFileTakesNone) {
  const Crypto::DataKey key = DecryptorKey(16);
  const Bytes plain = Pattern(200, 10);
  Reader reader(key, EncryptedFile(key, plain));
  // No answer is set up for the advice request, so the inner file refuses it; the read must still
  // deliver its bytes.
  EXPECT_EQ(reader.ReadAt(16, 10), Bytes(plain.begin(), plain.begin() + 10));
  EXPECT_EQ(reader.ReadAt(120, 10), Bytes(plain.begin() + 104, plain.begin() + 114));
  EXPECT_FALSE(reader.decryptor->HasError());
  // Two reads but a single advice request: after the first refusal the decryptor doesn't ask
  // again.
  EXPECT_EQ(reader.inner.request_codes(), std::vector<uint32_t>{kAdviceRequest});

  Reader failing(key, EncryptedFile(key, plain));
  // Only a refusal as unsupported is tolerated. A real error from the advice request fails the
  // read, which brings no bytes and leaves the inner file's code in the slot.
  failing.inner.answers[kAdviceRequest] = kFileReadError;
  EXPECT_TRUE(failing.ReadAt(16, 10).empty());
  EXPECT_EQ(failing.decryptor->GetError().GetCode(), kFileReadError);
}

TEST(FileDecryptor, AReadAcrossAVolumeStartChainsFromTheVolumesLeadingBlock) {
  // Volume 0: a segment of 40 bytes (cipher 0 to 64). Volume 1 from 68 after a 4-byte header of
  // the layer below: 12 alignment bytes, the leading block at 80, data from 96.
  const Crypto::DataKey key = DecryptorKey(32);
  CipherTarget target;
  std::unique_ptr<o_file> encryptor;
  ASSERT_FALSE(Crypto::WrapForEncryption(&target, key, encryptor).HasError());
  const Bytes first = Pattern(40, 11);
  const Bytes second = Pattern(50, 12);
  AppendSegment(*encryptor, target, first);
  // Set only after the first segment is written, so volume 0 has no header and its data still
  // starts at 16.
  target.header_bytes = 4;
  EXPECT_EQ(AppendSegment(*encryptor, target, second), 96u);

  Reader reader(key, target.bytes);
  reader.inner.request_bytes[kCurrentVolumeRequest] = sizeof(CurrentVolumeRequest);
  reader.inner.answers[kCurrentVolumeRequest] = 0;
  reader.inner.on_request = [](void* request) {
    auto* volume = static_cast<CurrentVolumeRequest*>(request);
    // The volume covers 68 to 145, ending with the last byte of the second pattern; the zeros that
    // complete its block follow.
    volume->start = 68;
    volume->size = 78;
  };
  reader.decryptor->Seek(16);
  CurrentVolumeRequest volume;
  reader.decryptor->IOCTL(&volume);
  // The answer covers 64 to 95: the header, the alignment bytes and the leading block, none of
  // which hold plain data. The raw start of 68 is no block boundary and could not be used for
  // decryption.
  EXPECT_EQ(uint64_t{volume.start}, 64u);  // before the boundary: up to the first data block
  EXPECT_EQ(uint64_t{volume.size}, 32u);
  // Drops whatever was read so far, so the loop at the end judges only the reads made for the
  // data.
  reader.inner.reads.clear();

  const Bytes got = reader.ReadAt(16, 130);
  ASSERT_EQ(got.size(), 130u);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 40), first);
  // Result byte 80 is position 96, where the second segment's data starts. Bytes 40 to 79 are the
  // zeros and the stretch between the segments, so they aren't compared.
  EXPECT_EQ(Bytes(got.begin() + 80, got.begin() + 130), second);
  // Each inner read must lie wholly on one side of 68, where the second volume starts.
  for (const auto& read : reader.inner.reads) {
    EXPECT_FALSE(read.position < 68 && read.position + read.size > 68)
        << read.position << "+" << read.size;
  }
}

TEST(WrapForDecryption, WrapsOnlyAesKeys) {
  RecordingRiFile inner({});
  std::unique_ptr<ri_file> decryptor;
  // A format-2 key is valid but asks for no AES layer: success with a null decryptor, so callers
  // must go on with the inner file itself.
  EXPECT_FALSE(Crypto::WrapForDecryption(&inner, {2, 'p', 0}, decryptor).HasError());
  EXPECT_EQ(decryptor, nullptr);
  EXPECT_EQ(Crypto::WrapForDecryption(nullptr, DecryptorKey(32), decryptor).GetCode(),
            kFileOpenError);
  // Twenty bytes of value 1: the format byte is right, but the 19 bytes after it are no AES key
  // length.
  EXPECT_EQ(Crypto::WrapForDecryption(&inner, Crypto::DataKey(20, 1), decryptor).GetCode(),
            kFileCorrupted);
}

}  // namespace
