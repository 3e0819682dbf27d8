/*
 * Runs the footer functions over small in-memory files and checks the result, the position left
 * behind and the error thrown for a bad length. LengthField writes the trailing length, and
 * StrictFile refuses end seeks outside the stream and adds up the bytes requested, which shows
 * whether a rejected length led to a footer read. A plain memory file and a file with short reads
 * cover the remaining failures.
 */
#include "plugin/file/operations/stream_with_footer.h"

#include <gtest/gtest.h>

#include <string>

#include "plugin/file/model/file_errors.h"
#include "plugin/file/model/testing/file_testing.h"

namespace {

constexpr uint64_t kTestSite = 0xF007;

// The lowest byte goes first whatever the host's byte order: 3 gives 03 followed by seven zero
// bytes.
std::string LengthField(uint64_t n) {
  std::string field;
  for (int i = 0; i < 8; ++i) field.push_back(static_cast<char>(n >> (8 * i)));
  return field;
}

// Memory that refuses positions before its start or past its end, as local files do with the
// former; counts the bytes it is asked for.
class StrictFile : public buf_ifile<char> {
 public:
  // The base reads the string in place, so the string has to outlive the file.
  explicit StrictFile(const std::string& bytes)
      : buf_ifile(bytes.data(), static_cast<uint32_t>(bytes.size())), size_(bytes.size()) {}
  void Read(void* buffer, uint32_t size, uint32_t* done) override {
    requested += size;
    buf_ifile::Read(buffer, size, done);
  }
  uint64_t SeekEnd(int64_t distance) override {
    // With 10 bytes, -10 is the start and is allowed, while -11 is refused. The refusal is left
    // pending in the file, so the caller has to look at HasError after the seek.
    if (distance < -static_cast<int64_t>(size_) || distance > 0) {
      error_ = MakeFileError(TARVO_ERROR_SITE(kTestSite), kFileSeekError);
      return 0;
    }
    return buf_ifile::SeekEnd(distance);
  }
  uint64_t requested = 0;

 private:
  uint64_t size_;
};

std::string Footer(ri_file& file) {
  auto buffer = ReadFooter(file);
  return std::string(static_cast<const char*>(buffer->GetData()), buffer->GetDataSize());
}

TEST(StreamWithFooter, ReadsTheFooterBeforeItsLittleEndianLength) {
  struct Case {
    const char* label;
    std::string bytes;
    std::string footer;
  };
  const Case cases[] = {
      {"empty footer, nothing else", LengthField(0), ""},
      {"payload and footer", "payload" + std::string("abc") + LengthField(3), "abc"},
      {"footer fills everything", "whole" + LengthField(5), "whole"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    StrictFile file(c.bytes);
    EXPECT_EQ(SeekFooter(file), c.footer.size());
    // A relative seek by 0 reports the position without moving it. For the 18 bytes of
    // "payloadabc" and its length this is 18 - 8 - 3 = 7, where "abc" starts.
    EXPECT_EQ(file.SeekRel(0), c.bytes.size() - 8 - c.footer.size());
    EXPECT_EQ(Footer(file), c.footer);
    EXPECT_EQ(file.SeekRel(0), c.bytes.size() - 8);
    char field[8];
    uint32_t done = 0;
    file.Read(field, 8, &done);
    EXPECT_EQ(std::string(field, done), LengthField(c.footer.size()));
  }
}

TEST(StreamWithFooter, BadLengthsThrowWithoutReadingTheFooter) {
  struct Case {
    const char* label;
    std::string bytes;
    uint32_t code;
  };
  // The last case is one above the limit: -8 - (2^63 - 8) is -2^63, the lowest int64_t, so 2^63 -
  // 7 no longer fits.
  const Case cases[] = {
      {"shorter than the length field", "12345", kFileSeekError},
      {"length beyond the stream", "ab" + LengthField(3), kFileSeekError},
      {"length that wraps the position", "ab" + LengthField(~uint64_t{0}), kFileCorrupted},
      {"first length that wraps", "ab" + LengthField((uint64_t{1} << 63) - 7), kFileCorrupted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    StrictFile file(c.bytes);
    try {
      ReadFooter(file);
      ADD_FAILURE() << "read a footer";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetCode(), c.code);
    }
    // The eight bytes are the length field itself; one footer byte more would break the bound.
    EXPECT_LE(file.requested, 8u);
    EXPECT_FALSE(file.HasError());
  }
}

TEST(StreamWithFooter, LengthBeyondTheStartOfALenientFileIsCorrupt) {
  // Memory that accepts any position: the length alone must not size what is read.
  const std::string bytes = "ab" + LengthField(1u << 30);
  buf_ifile<char> file(bytes.data(), static_cast<uint32_t>(bytes.size()));
  try {
    ReadFooter(file);
    ADD_FAILURE() << "read a footer";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), kFileCorrupted);
  }
}

TEST(StreamWithFooter, ShortLengthFieldNamesTheSeekSite) {
  // A file whose end is where it claims but that delivers only part of the field.
  class ShortFile : public StrictFile {
   public:
    using StrictFile::StrictFile;
    void Read(void* buffer, uint32_t size, uint32_t* done) override {
      // Three of the eight bytes arrive and the file reports no error of its own, so the short
      // count has to be noticed by the checked read.
      StrictFile::Read(buffer, size > 3 ? 3 : size, done);
    }
  };
  const std::string bytes = LengthField(0);  // the file reads it in place
  ShortFile file(bytes);
  try {
    SeekFooter(file);
    ADD_FAILURE() << "read a partial length";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), kFileOperationError);
    EXPECT_STREQ(error.GetRecord()->function, "SeekFooter");
    EXPECT_EQ(file_testing::ChainCodes(error).back(), kFileEndReached);
  }
}

}  // namespace
