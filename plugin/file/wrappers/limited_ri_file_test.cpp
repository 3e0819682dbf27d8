/*
 * Exercises the window over a 1000-byte inner file whose contents follow the position, and then
 * the forwarding base class by itself. Where a test must know whether a call got through, it asks
 * the inner file for `SeekRel(0)`, which tells the position without moving it, or looks at the
 * recorded locks. Several tests use a window from 100 to 150, so inner positions there are window
 * positions plus 100.
 */
#include "plugin/file/wrappers/limited_ri_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/file/model/file_errors.h"
#include "plugin/file/wrappers/ri_file_delegate.h"

namespace {

constexpr uint64_t kTestSite = 0x7E57;

// 1000 bytes whose value is the position modulo 251; records range locks and can refuse seeks.
class InnerFile : public buf_ifile<char> {
 public:
  // The bytes live in a function-local static, so the pointer stays valid for the whole run.
  InnerFile() : buf_ifile(Bytes().data(), 1000) {}

  static const std::string& Bytes() {
    static const std::string bytes = [] {
      std::string b(1000, '\0');
      // Position 250 holds 250 and position 251 starts again at 0, so a read shifted by a few
      // bytes gives different data.
      for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i % 251);
      return b;
    }();
    return bytes;
  }

  uint64_t Seek(uint64_t position) override {
    if (fail_seeks) {
      error_ = MakeFileError(TARVO_ERROR_SITE(kTestSite), kFileSeekError);
      return 0;
    }
    return buf_ifile::Seek(position);
  }
  void LockShared(uint64_t offset, uint64_t length, bool) override {
    locks.push_back({offset, length});
  }
  void Unlock(uint64_t offset, uint64_t length) override { unlocks.push_back({offset, length}); }

  bool fail_seeks = false;
  std::vector<std::pair<uint64_t, uint64_t>> locks;
  std::vector<std::pair<uint64_t, uint64_t>> unlocks;
};

std::string ReadAll(ri_file& file, uint32_t size, uint32_t* done) {
  std::string buffer(size, '\0');
  file.Read(buffer.data(), size, done);
  buffer.resize(*done);
  return buffer;
}

TEST(LimitedRiFile, ReadsStopAtTheWindowsEnd) {
  auto inner = std::make_shared<InnerFile>();
  auto window = CreateLimitedRiFile(inner, 100, 50);
  EXPECT_EQ(window->GetSize(), 50u);
  uint32_t done = 0;
  EXPECT_EQ(ReadAll(*window, 80, &done), InnerFile::Bytes().substr(100, 50));
  EXPECT_EQ(ReadAll(*window, 80, &done), "");
  EXPECT_FALSE(window->HasError());

  EXPECT_EQ(window->SeekEnd(-10), 40u);
  // Window position 40 is inner position 140; only 10 of the 20 bytes lie before the end at 150.
  EXPECT_EQ(ReadAll(*window, 20, &done), InnerFile::Bytes().substr(140, 10));
  window->Rewind();
  // Rewinding moves the inner file itself, to the window's start rather than to 0.
  EXPECT_EQ(inner->SeekRel(0), 100u);
  EXPECT_EQ(window->SeekRel(5), 5u);
  EXPECT_EQ(ReadAll(*window, 3, &done), InnerFile::Bytes().substr(105, 3));
}

TEST(LimitedRiFile, PositionsOutsideTheWindowAreRefused) {
  struct Case {
    const char* label;
    int64_t position;
    bool accepted;
  };
  // Position 50 is accepted because the end is a valid place to stand, though nothing can be read
  // there. -1 becomes 2^64-1 in the call and turns back into -1 inside the window.
  const Case cases[] = {
      {"start", 0, true}, {"end", 50, true}, {"past end", 51, false}, {"before start", -1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto inner = std::make_shared<InnerFile>();
    auto window = CreateLimitedRiFile(inner, 100, 50);
    // A starting point other than 0 makes an unwanted inner move visible: the inner file now
    // stands at 120.
    window->Seek(20);
    const uint64_t result = window->Seek(static_cast<uint64_t>(c.position));
    if (c.accepted) {
      EXPECT_EQ(result, static_cast<uint64_t>(c.position));
      EXPECT_FALSE(window->HasError());
    } else {
      EXPECT_EQ(result, 0u);
      EXPECT_EQ(window->GetError().GetCode(), kFileSeekError);
      EXPECT_EQ(inner->SeekRel(0), 120u);  // the inner file was not touched
      uint32_t done = 7;
      EXPECT_EQ(ReadAll(*window, 10, &done), "");  // nothing until the error is taken
      // A successful seek would return 0 too, so the inner position is checked next.
      EXPECT_EQ(window->Seek(0), 0u);
      EXPECT_EQ(inner->SeekRel(0), 120u);
      TakeFileObjectError(*window);
      EXPECT_EQ(ReadAll(*window, 2, &done), InnerFile::Bytes().substr(120, 2));
    }
  }
}

TEST(LimitedRiFile, EmptyWindowOnlyHasPositionZero) {
  auto window = CreateLimitedRiFile(std::make_shared<InnerFile>(), 300, 0);
  uint32_t done = 9;
  EXPECT_EQ(ReadAll(*window, 10, &done), "");
  EXPECT_EQ(window->Seek(0), 0u);
  EXPECT_FALSE(window->HasError());
  window->Seek(1);
  EXPECT_EQ(window->GetError().GetCode(), kFileSeekError);
}

TEST(LimitedRiFile, WindowBeyondTheInnerEndReadsWhatThereIs) {
  // The window runs to 1090 but the inner file ends at 1000, so 10 bytes come back.
  auto window = CreateLimitedRiFile(std::make_shared<InnerFile>(), 990, 100);
  uint32_t done = 0;
  EXPECT_EQ(ReadAll(*window, 100, &done), InnerFile::Bytes().substr(990));
}

TEST(LimitedRiFile, RangeLocksAreCutToTheWindow) {
  struct Case {
    uint64_t offset, length, inner_offset, inner_length;
  };
  // Of 100 bytes from offset 40, only inner 140 to 150 remains. Offsets 60 and 2^64-1 lie outside
  // and give an empty range at 150, while a length of 2^64-1 from offset 10 is cut to 40.
  const Case cases[] = {{40, 100, 140, 10},
                        {0, 50, 100, 50},
                        {60, 5, 150, 0},
                        {10, ~uint64_t{0}, 110, 40},
                        {~uint64_t{0}, 5, 150, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    auto inner = std::make_shared<InnerFile>();
    auto window = CreateLimitedRiFile(inner, 100, 50);
    window->LockShared(c.offset, c.length, false);
    window->Unlock(c.offset, c.length);
    ASSERT_EQ(inner->locks.size(), 1u);
    EXPECT_EQ(inner->locks[0], std::make_pair(c.inner_offset, c.inner_length));
    EXPECT_EQ(inner->unlocks, inner->locks);
  }
}

TEST(LimitedRiFile, CreationRefusesBadLengthsAndUnseekableFiles) {
  // 2^63 is the smallest length that is negative as a signed number; 2^64-1 reads as -1.
  for (const uint64_t length : {uint64_t{1} << 63, ~uint64_t{0}}) {
    try {
      CreateLimitedRiFile(std::make_shared<InnerFile>(), 0, length);
      ADD_FAILURE() << "created";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetCode(), kFileInvalidUsage);
    }
  }
  try {
    // 2^64-11 plus 20 wraps to 9, which is below the offset.
    CreateLimitedRiFile(std::make_shared<InnerFile>(), ~uint64_t{0} - 10, 20);
    ADD_FAILURE() << "created a window ending beyond 2^64";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), kFileInvalidUsage);
  }
  auto inner = std::make_shared<InnerFile>();
  inner->fail_seeks = true;
  try {
    CreateLimitedRiFile(inner, 10, 20);
    ADD_FAILURE() << "created";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), kFileSeekError);
    // The error travelled in the exception, so none is left behind in the shared inner file.
    EXPECT_FALSE(inner->HasError());
  }
}

TEST(LimitedRiFile, ControlRequestsReachTheInnerFile) {
  auto window = CreateLimitedRiFile(std::make_shared<InnerFile>(), 0, 10);
  uint32_t request = MakeRequestCode("ZZZZ");
  window->IOCTL(&request);
  EXPECT_EQ(window->GetError().GetCode(), kFileNotSupported);
}

// The forwarding base on its own: a decorator that replaces nothing.
class PassThrough : public ri_file_delegate_holder<std::unique_ptr<ri_file>> {
 public:
  explicit PassThrough(std::unique_ptr<ri_file> inner)
      : ri_file_delegate_holder(std::move(inner)) {}
};

TEST(RiFileDelegate, HandsTheWrappedErrorOverAndStopsUntilItIsTaken) {
  auto owned = std::make_unique<InnerFile>();
  // Taken before the move; it stays valid because `file` owns the object from then on.
  InnerFile& inner = *owned;
  PassThrough file(std::move(owned));
  EXPECT_EQ(file.GetSize(), 1000u);
  EXPECT_EQ(file.SeekEnd(-4), 996u);

  inner.fail_seeks = true;
  EXPECT_EQ(file.Seek(3), 0u);
  EXPECT_EQ(file.GetError().GetCode(), kFileSeekError);
  EXPECT_FALSE(inner.HasError());
  // Seeks would work again, so the refusals below come from the pending error alone.
  inner.fail_seeks = false;
  uint32_t done = 5;
  EXPECT_EQ(ReadAll(file, 4, &done), "");
  // A forwarded call would return 996, as the failed seek did not move the file.
  EXPECT_EQ(file.SeekRel(0), 0u);
  file.LockShared(0, 1, false);
  EXPECT_TRUE(inner.locks.empty());

  TakeFileObjectError(file);
  EXPECT_EQ(ReadAll(file, 4, &done), InnerFile::Bytes().substr(996, 4));

  // An error someone else left in the wrapped file arrives with the next call.
  SetFileObjectError(inner, MakeFileError(TARVO_ERROR_SITE(kTestSite), kFileReadError));
  file.Rewind();
  EXPECT_EQ(file.GetError().GetCode(), kFileReadError);
  EXPECT_FALSE(inner.HasError());
  TakeFileObjectError(file);

  uint32_t request = MakeRequestCode("ZZZZ");
  file.IOCTL(&request);
  EXPECT_EQ(file.GetError().GetCode(), kFileNotSupported);
}

}  // namespace
