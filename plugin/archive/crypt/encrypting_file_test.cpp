/*
 * Tests encrypted writing at two levels: the wrapper that shrinks storage release requests is
 * driven directly, and the wrap functions through the file they leave in the caller's pointer. The
 * wrap tests hand a fake file over but keep a raw reference to it, good only while the wrapper
 * lives, to compare the stored bytes after writes, flushes and cuts. The order of steps matters:
 * the fake is positioned, then wrapped, then a padding request puts the leading block in place,
 * and only then is data written and flushed.
 */
#include "plugin/archive/crypt/encrypting_file.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "plugin/archive/block/archive_requests.h"
#include "plugin/archive/crypt/internal/ri_file_ioctl_wrapper.h"
#include "plugin/archive/crypt/testing/crypt_fixtures.h"
#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/file/model/file_requests.h"
#include "plugin/file/model/testing/fake_file.h"
#include "plugin/file/operations/sparse_map.h"
#include "plugin/streams/crypt/crypt_requests.h"

namespace ArchiveApi {
namespace {

using archive_crypt_testing::AesKeySettings;
using archive_crypt_testing::DataBlock;
using file_testing::FakeFile;

// The first key byte is the format, and this one selects the path that stores data in clear.
EncryptionSettings PasswordKeySettings() {
  EncryptionSettings settings;
  settings.key = {Crypto::kPasswordKeyFormat, 'p', 'w'};
  return settings;
}

// Returns the count the file reports, which is 0 when an error blocks the write; the error itself
// stays in the file for the caller to check.
uint32_t WriteText(o_file& file, const std::string& text) {
  uint32_t done = 0;
  file.Write(text.data(), static_cast<uint32_t>(text.size()), &done);
  return done;
}

// The 99 set beforehand tells an answered 0, as for a password key, from a request that was not
// answered.
uint32_t PaddingUnitOf(file_object& file) {
  PaddingUnitRequest request;
  request.padding_unit = 99;
  file.IOCTL(&request);
  return request.padding_unit;
}

// Keeps the ranges that storage release requests ask for, and answers them.
class ReleaseRecorder : public FakeFile {
 public:
  using FakeFile::FakeFile;
  // Release requests end here without an error, so a test sees just what the wrapper forwarded;
  // anything else gets the fake's own answer.
  void IOCTL(void* request) override {
    const uint32_t code = GetRequestCode(request);
    if (code == kRequestDeallocate) {
      const auto* release = static_cast<const DeallocateRequest*>(request);
      // A single range is kept in the same shape as a batch of one, so the expected lists do not
      // tell the two request kinds apart.
      released.push_back({{uint64_t{release->offset}, uint64_t{release->length}}});
    } else if (code == kRequestHoleBatch) {
      const auto* batch = static_cast<const HoleBatchRequest*>(request);
      // The ranges are copied because the wrapper's batch points into a vector that is gone once
      // its call returns.
      std::vector<std::pair<uint64_t, uint64_t>> ranges;
      for (uint32_t i = 0; i < batch->count; ++i) {
        ranges.emplace_back(uint64_t{batch->ranges[i].offset}, uint64_t{batch->ranges[i].length});
      }
      released.push_back(ranges);
    } else {
      FakeFile::IOCTL(request);
    }
  }
  std::vector<std::vector<std::pair<uint64_t, uint64_t>>> released;  // one entry a request
};

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

TEST(RiFileIOCTLWrapper, ReleaseOnlyWholeCipherBlocksBehindTheDataStart) {
  struct Case {
    const char* name;
    uint64_t data_start;
    Ranges asked;  // one range: "SDAT"; more (or none): "SHLS"
    std::vector<Ranges> forwarded;
  };
  // In the first row the start 0 is raised to 37 and rounded up to 48, the end 100 is rounded down
  // to 96, and one more block is held back: 96 - 16 - 48 = 32 bytes. In the batch row {0, 8} ends
  // before the data start and drops out, while {0, 64} starts at 16 and keeps 64 - 16 - 16 = 32.
  const Case cases[] = {
      {"SDAT [0, 100) at data start 37", 37, {{0, 100}}, {{{48, 32}}}},
      {"SDAT [40, 60) at 0: nothing", 0, {{40, 20}}, {}},
      {"SDAT of whole blocks keeps the last", 0, {{64, 64}}, {{{64, 48}}}},
      {"SHLS keeps what stays positive, in order",
       16,
       {{0, 8}, {100, 200}, {32, 40}, {0, 64}},
       {{{112, 160}, {32, 16}, {16, 32}}}},
      {"SHLS with nothing left to release", 0, {{0, 16}, {40, 20}, {5, 26}}, {}},
      {"SHLS of no ranges", 0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseRecorder file(std::string(400, 'x'));
    // The seek must come before the wrapper is made, since this constructor takes the current
    // position as the data start.
    file.Seek(c.data_start);
    RiFileIOCTLWrapper wrapper(&file, nullptr);
    if (c.asked.size() == 1) {
      DeallocateRequest request{kRequestDeallocate, c.asked[0].first, c.asked[0].second};
      wrapper.IOCTL(&request);
    } else {
      std::vector<HoleRange> ranges;
      for (const auto& [offset, length] : c.asked) ranges.push_back({offset, length});
      HoleBatchRequest request{kRequestHoleBatch, static_cast<uint32_t>(ranges.size()),
                               ranges.data()};
      wrapper.IOCTL(&request);
    }
    // A request that shrinks to nothing counts as done: no error is left and nothing reaches the
    // file.
    EXPECT_FALSE(wrapper.HasError());
    EXPECT_EQ(file.released, c.forwarded);
  }
}

// A refused hint is forgotten, while a refused request stays in the wrapper's slot and blocks the
// reads that follow.
TEST(RiFileIOCTLWrapper, ReadsDespiteARefusedHintAndRefusesOtherRequests) {
  FakeFile file("0123456789");
  file.Seek(4);
  RiFileIOCTLWrapper wrapper(&file, nullptr);
  DataStartRequest start;
  wrapper.IOCTL(&start);
  EXPECT_EQ(uint64_t{start.position}, 4u);
  // The fake refuses "PRLD" (not supported); the read alone decides the outcome.
  char bytes[3];
  uint32_t done = 0;
  wrapper.Read(bytes, sizeof bytes, &done);
  EXPECT_EQ(std::string(bytes, done), "456");
  EXPECT_FALSE(wrapper.HasError());
  // The hint did reach the file, so the slot is empty because the wrapper took the fake's refusal
  // away, not because the hint was left out.
  ASSERT_FALSE(file.requests().empty());
  EXPECT_EQ(file.requests().back().code, kPreloadRequest);

  PreadRequest pread;
  wrapper.IOCTL(&pread);
  EXPECT_EQ(wrapper.GetError().GetCode(), kFileNotSupported);
  EXPECT_EQ(static_cast<pread_file*>(pread.reader), nullptr);
  wrapper.Read(bytes, sizeof bytes, &done);
  EXPECT_EQ(done, 0u);
  // Position 7 is the start 4 plus the three bytes read earlier; the blocked read did not move the
  // file.
  EXPECT_EQ(file.position(), 7u);
}

TEST(EncryptingFileWraps, FailuresTellWhetherTheCallerKeepsItsFile) {
  struct Case {
    const char* name;
    std::string content;
    EncryptionSettings settings;
    bool read_write;
    bool skip_data_block;
    bool failing_seek;
    // The rows share one error code, so this number from the error record tells them apart: 735
    // and 701 for a missing file or key, 742 for an encrypting file that could not be made, 708
    // for a failure after the read-write wrap took the file.
    int32_t line;
    bool caller_keeps_file;
  };
  EncryptionSettings no_key;
  EncryptionSettings bad_key;
  // The format byte says AES, but two key bytes are too few for any AES key size.
  bad_key.key = {Crypto::kAesKeyFormat, 1, 2};
  const Case cases[] = {
      {"output, no key", "", no_key, false, false, false, 735, true},
      {"output, a key the cipher refuses", "", bad_key, false, false, false, 742, true},
      {"read-write, no key", DataBlock(20), no_key, true, true, false, 701, true},
      {"read-write, no valid block", "no block here", AesKeySettings(), true, true, false, 708,
       false},
      {"read-write, a file that fails to seek", DataBlock(20), AesKeySettings(), true, false, true,
       708, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_unique<FakeFile>(c.content);
    if (c.failing_seek) fake->FailSeek(kFileSeekError);
    // Good for comparing addresses only: after a 708 failure the fake may already be destroyed.
    FakeFile* const raw = fake.get();
    Common::Error error;
    bool kept = false;
    if (c.read_write) {
      std::unique_ptr<rio_file> file = std::move(fake);
      error = WrapForEncryptionAndDecryption(file, c.settings, c.skip_data_block);
      kept = file.get() == raw;
      // A failed wrap leaves either the caller's own file or null, not a half-built wrapper.
      EXPECT_TRUE(kept || file == nullptr);
    } else {
      std::unique_ptr<o_file> file = std::move(fake);
      error = WrapForEncryption(file, c.settings);
      kept = file.get() == raw;
    }
    EXPECT_EQ(error.GetCode(), kFileOpenError);
    ASSERT_NE(error.GetRecord(), nullptr);
    EXPECT_EQ(error.GetRecord()->line, c.line);
    EXPECT_EQ(kept, c.caller_keeps_file);
  }
  // A missing file is reported at the same place as a missing key, even when the key is usable.
  std::unique_ptr<o_file> none;
  EXPECT_EQ(WrapForEncryption(none, AesKeySettings()).GetRecord()->line, 735);
  std::unique_ptr<rio_file> none_rw;
  EXPECT_EQ(WrapForEncryptionAndDecryption(none_rw, AesKeySettings(), false).GetRecord()->line,
            701);
}

TEST(WrapForEncryption, EncryptsWholeBlocksOrPassesAPasswordKeyThrough) {
  const std::string plain(40, 'p');
  for (const bool aes : {true, false}) {
    SCOPED_TRACE(aes ? "AES key" : "password key");
    auto owned = std::make_unique<FakeFile>(DataBlock(9));
    FakeFile& raw = *owned;
    // Writes go on from this position, so the fake must stand behind its data block before it is
    // wrapped.
    raw.SeekEnd(0);
    std::unique_ptr<o_file> file = std::move(owned);
    ASSERT_FALSE(
        WrapForEncryption(file, aes ? AesKeySettings() : PasswordKeySettings()).HasError());
    EXPECT_EQ(PaddingUnitOf(*file), aes ? 16u : 0u);
    PadRequest pad;
    // With an AES key position 13 is filled up to 16 and the leading block follows, so the data
    // begins at 32.
    pad.position = 13;
    file->IOCTL(&pad);
    (void)TakeFileObjectError(*file);  // a plain file takes no padding request
    EXPECT_EQ(WriteText(*file, plain), plain.size());
    file->Flush();
    EXPECT_FALSE(file->HasError()) << file->GetError().GetCode();
    if (aes) {
      // The flush completes the 40 bytes written to 48, which makes 80 bytes in all.
      EXPECT_EQ(raw.content().size() % 16, 0u);
      EXPECT_EQ(raw.content().size(), 16u + 16 + 48);  // aligned block, leading block, data
      EXPECT_EQ(raw.content().find("pppp"), std::string::npos);
    } else {
      // With a password key neither the padding request nor the flush adds a byte.
      EXPECT_EQ(raw.content(), DataBlock(9) + plain);
    }
  }
}

TEST(WrapForEncryption, NothingIsWrittenAfterAFailedWrite) {
  auto owned = std::make_unique<FakeFile>(DataBlock(12));
  FakeFile& raw = *owned;
  raw.SeekEnd(0);
  // Byte 200 lies inside a cipher block (12 * 16 = 192), so the failure leaves a torn block at the
  // end of the file.
  raw.FailAtByte(200, kFileDiskFull);
  std::unique_ptr<o_file> file = std::move(owned);
  ASSERT_FALSE(WrapForEncryption(file, AesKeySettings()).HasError());
  PadRequest pad;
  pad.position = 16;
  file->IOCTL(&pad);
  const std::string chunk(100, 'c');
  // Three chunks come to 300 bytes, more than the fake takes; the loop ends at the first error
  // reported.
  for (int i = 0; i < 3 && !file->HasError(); ++i) WriteText(*file, chunk);
  EXPECT_EQ(file->GetError().GetCode(), kFileDiskFull);
  const std::string cut = raw.content();
  EXPECT_EQ(cut.size(), 200u);
  // The caller clears the slot and goes on: the encryptor stays stopped, the file unchanged.
  (void)TakeFileObjectError(*file);
  EXPECT_EQ(WriteText(*file, chunk), 0u);
  EXPECT_EQ(file->GetError().GetCode(), kFileDiskFull);
  (void)TakeFileObjectError(*file);
  // Completing the last block would be a write too, so the flush has to fail as well and leave the
  // 200 bytes alone.
  file->Flush();
  EXPECT_TRUE(file->HasError());
  EXPECT_EQ(raw.content(), cut);
}

TEST(WrapForEncryptionAndDecryption, TruncateKeepsTheDataBlock) {
  for (const bool skip : {true, false}) {
    SCOPED_TRACE(skip ? "opened for update" : "a new archive");
    // Opened for update the data starts behind the filler byte; new, at the end of the block.
    const std::string content = DataBlock(60) + (skip ? "\x05" : "");
    auto owned = std::make_unique<FakeFile>(content + std::string(100, 'd'));
    FakeFile& raw = *owned;
    // A new archive takes its data start from the end of the file, so the 100 trailing bytes have
    // to go before the wrap.
    if (!skip) raw.Truncate(content.size());
    std::unique_ptr<rio_file> file = std::move(owned);
    ASSERT_FALSE(WrapForEncryptionAndDecryption(file, AesKeySettings(), skip).HasError());
    EXPECT_EQ(PaddingUnitOf(*file), 16u);
    DataStartRequest start;
    file->IOCTL(&start);
    EXPECT_EQ(uint64_t{start.position}, content.size());
    // A size below the data start is raised to it without an error.
    file->Truncate(0);
    EXPECT_FALSE(file->HasError());
    EXPECT_EQ(raw.content(), content);
    // Above the data start the size is taken as asked: the update case shrinks from 100 data bytes
    // to 10, the new archive grows from none to 10.
    file->Truncate(content.size() + 10);
    EXPECT_EQ(raw.content().size(), content.size() + 10);
  }
}

TEST(WrapForEncryptionAndDecryption, DataRewrittenAfterTruncateReadsAsWritten) {
  auto owned = std::make_unique<FakeFile>(DataBlock(28));
  FakeFile& raw = *owned;
  std::unique_ptr<rio_file> file = std::move(owned);
  ASSERT_FALSE(WrapForEncryptionAndDecryption(file, AesKeySettings(), false).HasError());
  auto write_segment = [&](char fill) {
    PadRequest pad;
    pad.position = raw.content().size();
    // read_at leaves the position inside the data, so a segment first goes back to the end.
    file->SeekEnd(0);
    file->IOCTL(&pad);
    // The added bytes are the fill and the leading block: size 32 needs no fill, so the data
    // starts at 48.
    const uint64_t data_at = pad.position + pad.added;
    EXPECT_EQ(WriteText(*file, std::string(64, fill)), 64u);
    file->Flush();
    return data_at;
  };
  auto read_at = [&](uint64_t position, uint32_t size) {
    std::string bytes(size, '\0');
    uint32_t done = 0;
    file->Seek(position);
    file->Read(bytes.data(), size, &done);
    // Only the bytes delivered are returned, so a short read fails the comparison.
    return bytes.substr(0, done);
  };
  const uint64_t old_at = write_segment('o');
  // Whole blocks, then a piece of the last one, which the decrypting side keeps in hand.
  EXPECT_EQ(read_at(old_at, 64), std::string(64, 'o'));
  EXPECT_EQ(read_at(old_at + 50, 10), std::string(10, 'o'));
  // The last session is cut and written again over the same positions.
  file->Truncate(32);
  // The data start is 32 here, so the cut takes the whole session, its leading block included.
  ASSERT_EQ(raw.content().size(), 32u);
  EXPECT_EQ(write_segment('n'), old_at);
  // This read has to come before the full one. Its bytes 98 to 107 lie in the last block, 96 to
  // 111, which was held since before the cut; a copy not dropped would still show the old letter.
  EXPECT_EQ(read_at(old_at + 50, 10), std::string(10, 'n'));
  EXPECT_EQ(read_at(old_at, 64), std::string(64, 'n'));
  EXPECT_FALSE(file->HasError());
}

}  // namespace
}  // namespace ArchiveApi
