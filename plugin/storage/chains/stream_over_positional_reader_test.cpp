/*
 * Drives the sequential stream against an in-memory reader that logs each key and range it is
 * asked for, so the tests check both the bytes handed on and the exact blocks requested. Each test
 * keeps its own pointer to the reader it wraps, which lets it change `limit`, `surplus` or `fail`
 * between reads of one stream. The cases run from plain progress to the range's end, through a
 * thrown read and short blocks, to an empty range and a surplus.
 */
#include "plugin/storage/chains/stream_over_positional_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/foundation/text/buffer.h"

namespace {

using AppBackup::ByteRange;

// Records every block asked and delivers it from `content`, trimmed to `limit` bytes, or with
// `surplus` bytes more than asked; `fail` throws once.
class RecordingReader final : public AppBackup::PositionalReader {
 public:
  std::unique_ptr<AppBackup::Buffer> ReadBlock(const std::u16string& key,
                                               const ByteRange& range) override {
    // Logged before the possible throw, so a failed read still appears in `asked`;
    // AFailedReadKeepsThePosition relies on that for its {8, 2} entry.
    asked.push_back(range);
    keys.push_back(key);
    if (fail) {
      fail = false;
      throw InitError(Common::LineTag{1, "f", "ReadBlock", 1}, 0x40004);
    }
    // The surplus is added after the trim, so a request for 4 bytes with a surplus of 2 takes up
    // to 6 from `content`.
    std::uint64_t size = std::min<std::uint64_t>(range.size, limit) + surplus;
    // `substr` throws when its start lies past the end, so the start is clamped; a range beginning
    // at or after the end then yields no bytes.
    const std::string bytes =
        content.substr(std::min<std::uint64_t>(range.position, content.size()), size);
    return CreateBufferOverBlob(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }
  std::uint64_t GetSize(const std::u16string&) override { return content.size(); }

  std::string content = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t surplus = 0;
  bool fail = false;
  std::vector<ByteRange> asked;
  std::vector<std::u16string> keys;
};

std::string TextOf(const AppBackup::Buffer& buffer) {
  return std::string(static_cast<const char*>(buffer.GetData()), buffer.GetDataSize());
}

TEST(StreamOverPositionalReader, AsksOneBlockPerReadAndEndsAtItsRange) {
  auto reader = std::make_shared<RecordingReader>();
  auto stream =
      AppBackup::CreateStreamOverPositionalReader(reader, u"rank_2_blob", {10, 10}, u"item");

  EXPECT_EQ(TextOf(*stream->Read(4)), "abcd");
  EXPECT_EQ(TextOf(*stream->Read(4)), "efgh");
  EXPECT_EQ(TextOf(*stream->Read(4)), "ij");
  EXPECT_EQ(stream->Read(4)->GetDataSize(), 0u);
  // The 10 bytes go out as 4 + 4 + 2: the third request is trimmed to what is left, and the fourth
  // still reaches the reader, with size 0 at position 20.
  EXPECT_EQ(reader->asked, (std::vector<ByteRange>{{10, 4}, {14, 4}, {18, 2}, {20, 0}}));
  EXPECT_EQ(reader->keys, std::vector<std::u16string>(4, u"rank_2_blob"));
}

TEST(StreamOverPositionalReader, AFailedReadKeepsThePosition) {
  auto reader = std::make_shared<RecordingReader>();
  auto stream = AppBackup::CreateStreamOverPositionalReader(reader, u"k", {5, 10}, u"item");

  EXPECT_EQ(TextOf(*stream->Read(3)), "567");
  reader->fail = true;
  // The throw leaves the stream before it advances or marks itself cut, so the next request starts
  // at 8 again.
  EXPECT_EQ(error_testing::ThrownCode([&] { stream->Read(2); }), 0x40004u);
  EXPECT_EQ(TextOf(*stream->Read(std::numeric_limits<std::uint64_t>::max())), "89abcde")
      << "a huge count asks only for the rest";
  EXPECT_EQ(reader->asked, (std::vector<ByteRange>{{5, 3}, {8, 2}, {8, 7}}));
}

// A block that comes back short means the entry ends inside the range (a cut file): the data is
// not whole, and no read after that hands on more of it as if it were.
TEST(StreamOverPositionalReader, DataThatEndsBeforeItsRangeIsAnErrorNamingTheItem) {
  // Every row reads the range {5, 10}, which needs 15 bytes of content. Twelve bytes leave only 7
  // of the 10 from position 5, so a first read of 20, trimmed to 10, fails at once, while a first
  // read of 4 succeeds and the failure comes later.
  const struct {
    const char* label;
    std::string content;
    std::uint64_t limit;
    std::uint64_t first_read;
    std::string first;  // what the first read gives; empty: it already fails
  } cases[] = {
      {"cut inside the first block", "0123456789ab", 1000, 20, ""},
      {"cut inside a later block", "0123456789ab", 1000, 4, "5678"},
      {"cut at the range's start", "01234", 1000, 4, ""},
      {"a reader that delivers short", "0123456789abcdefghijklmnopqrstuvwxyz", 3, 4, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto reader = std::make_shared<RecordingReader>();
    reader->content = c.content;
    reader->limit = c.limit;
    auto stream = AppBackup::CreateStreamOverPositionalReader(reader, u"k", {5, 10}, u"user1");
    if (!c.first.empty()) {
      EXPECT_EQ(TextOf(*stream->Read(c.first_read)), c.first);
    }
    // After a good first read of 4, the 100 is trimmed to the remaining 6, of which the content
    // has just 3.
    const Common::Error error =
        error_testing::ExpectThrown([&] { stream->Read(c.first.empty() ? c.first_read : 100); });
    EXPECT_EQ(error.GetCode(), 0x4000Du);
    std::u16string text;
    error.GetRecord()->operations->GetRecordText(text, error.GetRecord());
    EXPECT_NE(text.find(u"'user1'"), std::u16string::npos);
    EXPECT_NE(text.find(u"of its 10 bytes"), std::u16string::npos);
    EXPECT_EQ(error_testing::ThrownCode([&] { stream->Read(100); }), 0x4000Du) << "and stays cut";
  }
}

TEST(StreamOverPositionalReader, AnEmptyRangeAsksForNothingAtItsStart) {
  auto reader = std::make_shared<RecordingReader>();
  auto stream = AppBackup::CreateStreamOverPositionalReader(reader, u"k", {7, 0}, u"item");
  EXPECT_EQ(stream->Read(100)->GetDataSize(), 0u);
  EXPECT_EQ(reader->asked, (std::vector<ByteRange>{{7, 0}}));
}

TEST(StreamOverPositionalReader, NeverReadsOutsideItsRangeAfterASurplus) {
  auto reader = std::make_shared<RecordingReader>();
  auto stream = AppBackup::CreateStreamOverPositionalReader(reader, u"k", {0, 4}, u"item");
  reader->surplus = 2;
  EXPECT_EQ(TextOf(*stream->Read(4)), "012345") << "the surplus is counted and handed on";
  reader->surplus = 0;
  // The position now stands at 6 in a range of 4; the stream clamps it, so the request is {4, 0}
  // and the remaining size does not wrap below zero.
  EXPECT_EQ(stream->Read(4)->GetDataSize(), 0u);
  EXPECT_EQ(reader->asked, (std::vector<ByteRange>{{0, 4}, {4, 0}}));
}

}  // namespace
