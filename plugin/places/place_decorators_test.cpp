/*
 * Tests three wrappers around an archive place: one that can read through a block cache, one that
 * refuses operations once a canceller is set, and one that lets a single thread in at a time. Each
 * wrapper goes over a place on the fixture's host, at times with a probe in between that delegates
 * what it does not watch. The probes tell which file was handed out, how often it was read, or
 * whether two calls were inside at once. The last test runs the overlap probe without the wrapper,
 * to prove that it can detect an overlap at all.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "plugin/file/cache/block_cache.h"
#include "plugin/file/model/testing/fake_file.h"
#include "plugin/places/archive_place_over_archive.h"
#include "plugin/places/archive_place_with_cache_support.h"
#include "plugin/places/cancel_checking_archive_place.h"
#include "plugin/places/testing/session_testing.h"
#include "plugin/places/thread_safe_archive_place.h"

namespace {

using error_testing::ExpectThrown;
using file_testing::FakeFile;
using file_testing::WriteFileBytes;
using session_testing::PlaceTest;
using session_testing::ReadAll;
using session_testing::WriteAll;

// Hands out fake files and keeps their addresses, to tell which object a decorator returned.
class FakeFilePlace : public AppBackup::ArchivePlaceDelegate {
 public:
  explicit FakeFilePlace(std::shared_ptr<AppBackup::ArchivePlace> inner)
      : ArchivePlaceDelegate(std::move(inner)) {}
  std::unique_ptr<ri_file> OpenForRead(const std::u16string&, std::uint32_t) override {
    auto file = std::make_unique<FakeFile>("cached bytes");
    last = file.get();
    return file;
  }
  // Null before the first open, then the newest file. It is not owned, so it may be followed only
  // while the caller keeps that file, or the wrapper around it, alive.
  FakeFile* last = nullptr;
};

TEST_F(PlaceTest, OnlyTheCacheFlagReadsThroughTheBlockCache) {
  auto source =
      std::make_shared<FakeFilePlace>(AppBackup::CreateArchivePlaceOverArchive(&host_, u"uri"));
  std::shared_ptr<AppBackup::BlockCache> cache = AppBackup::CreateLruBlockCache(4096, 16);
  auto place = AppBackup::CreateArchivePlaceWithCacheSupport(source, cache);

  std::unique_ptr<ri_file> plain = place->OpenForRead(u"f", 0);
  EXPECT_EQ(plain.get(), source->last) << "flag 0: the wrapped place's own file";

  std::unique_ptr<ri_file> cached = place->OpenForRead(u"f", AppBackup::kPlaceOpenCached);
  // An ASSERT, since the read counts below would say nothing about the cache if this were the
  // plain file.
  ASSERT_NE(cached.get(), source->last);
  EXPECT_EQ(ReadAll(*cached), "cached bytes");
  // Taken after the first pass, whatever it came to: the test requires that the second pass adds
  // none, not a certain number of reads.
  const std::uint32_t reads = source->last->reads();
  cached->Seek(0);
  EXPECT_EQ(ReadAll(*cached), "cached bytes");
  EXPECT_EQ(source->last->reads(), reads) << "the second pass comes from the cache";
}

class CancelCheckingTest : public PlaceTest {
 protected:
  // Must stay declared before `place_`, whose initializer uses it: members are initialized in the
  // order of declaration.
  std::shared_ptr<AppBackup::Canceller> canceller_{AppBackup::CreateStandardCanceller()};
  std::unique_ptr<AppBackup::ArchivePlace> place_ = AppBackup::CreateCancelCheckingArchivePlace(
      AppBackup::CreateArchivePlaceOverArchive(&host_, u"uri"), canceller_);
};

TEST_F(CancelCheckingTest, AfterCancelEachOperationFailsAtItsOwnSite) {
  canceller_->Cancel();
  auto& p = *place_;
  // `function` and `line` are compared with the record of the error thrown, so an edit that moves
  // a check within the wrapper's source changes the values expected here. The two `GetSize`
  // overloads share a name, and only `line` (79 and 85) tells them apart.
  const struct {
    std::function<void()> call;
    const char* function;
    int line;
  } cases[] = {
      {[&] { p.OpenForRead(u"a", 0); }, "OpenForRead", 28},
      {[&] { p.OpenForWrite(u"a", 0); }, "OpenForWrite", 35},
      {[&] { p.OpenForReadWrite(u"a", 0); }, "OpenForReadWrite", 42},
      {[&] { p.Rename(u"a", u"b"); }, "Rename", 49},
      {[&] { p.CheckDataIntegrity(u"a"); }, "CheckDataIntegrity", 55},
      {[&] { p.DoesExist(u"a"); }, "DoesExist", 61},
      {[&] { p.Delete(u"a"); }, "Delete", 67},
      {[&] { p.DeleteAll(); }, "DeleteAll", 73},
      {[&] { p.GetSize(); }, "GetSize", 79},
      {[&] { p.GetSize(u"a"); }, "GetSize", 85},
      {[&] { p.GetBackupsAccessor(); }, "GetBackupsAccessor", 91},
      {[&] { p.GetDeletionCoordinator(); }, "GetDeletionCoordinator", 97},
      {[&] { p.SetStorageProperty(u"k", u"v"); }, "SetStorageProperty", 103},
      {[&] { p.FindStorageProperty(u"k"); }, "FindStorageProperty", 109},
      {[&] { p.RemoveStorageProperty(u"k"); }, "RemoveStorageProperty", 115},
      {[&] { p.Commit({}, true); }, "Commit", 121},
      {[&] { p.Close(); }, "Close", 127},
  };
  // One cancel serves the whole table: the canceller stays set, so every call has to fail, not
  // just the first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const Common::Error error = ExpectThrown(c.call);
    EXPECT_EQ(error.GetCode(), AppBackup::kCanceledErrorCode);
    EXPECT_STREQ(error.GetRecord()->function, c.function);
    EXPECT_EQ(error.GetRecord()->line, c.line);
  }
  // Even the opens for writing left no trace at the host, so the check comes before the call is
  // passed on.
  EXPECT_TRUE(host_.TakeOpens().empty()) << "nothing reached the place";
  // The URI is still given after a cancel, and the location's own error still comes through; a
  // check in either would give the canceled code instead.
  EXPECT_EQ(p.GetUri(), u"uri");
  EXPECT_EQ(ExpectThrown([&] { p.GetLocation(); }).GetCode(), 0x15d0016u)
      << "the location is the wrapped place's answer, not a cancellation";
}

TEST_F(CancelCheckingTest, AFileOpenedBeforeCancelFailsItsNextRead) {
  WriteFileBytes(host_.PathOf("a"), "abcdef");
  std::unique_ptr<ri_file> read = place_->OpenForRead(u"a", 0);
  std::unique_ptr<rio_file> written = place_->OpenForReadWrite(u"a", 0);
  // Reads 2 of the 6 bytes, leaving 4, so the failure after the cancel cannot be taken for the end
  // of the file.
  EXPECT_EQ(ReadAll(*read, 2), "ab");
  canceller_->Cancel();
  // The cast gives both list elements one type, which the deduction of the braced list needs.
  for (ri_file* file : {read.get(), static_cast<ri_file*>(written.get())}) {
    std::uint32_t done = 0;
    char byte = 0;
    file->Read(&byte, 1, &done);
    // A file keeps its error instead of throwing it, so it is asked for after the read.
    EXPECT_EQ(file->GetError().GetCode(), AppBackup::kCanceledErrorCode);
  }
}

// Notes when two calls are inside it at once; a call may re-enter the decorator above it.
class OverlapDetectingPlace : public AppBackup::ArchivePlaceDelegate {
 public:
  explicit OverlapDetectingPlace(std::shared_ptr<AppBackup::ArchivePlace> inner)
      : ArchivePlaceDelegate(std::move(inner)) {}

  void SetStorageProperty(const std::u16string& name, const std::u16string& value) override {
    Enter();
    ArchivePlaceDelegate::SetStorageProperty(name, value);
    // Runs between `Enter` and `Leave`, so the call comes back through the wrapper on the thread
    // that is already inside it.
    if (outer != nullptr && name == u"reenter") outer->FindStorageProperty(name);
    Leave();
  }
  Core::Optional<std::u16string> FindStorageProperty(const std::u16string& name) override {
    Enter();
    auto found = ArchivePlaceDelegate::FindStorageProperty(name);
    Leave();
    return found;
  }

  // Not owned, as the wrapper already holds this place. It is a plain pointer, so it is set only
  // after the threads have been joined.
  AppBackup::ArchivePlace* outer = nullptr;
  // Never reset: one overlap in the whole run is enough to fail the guarded test.
  std::atomic<bool> overlapped{false};

 private:
  void Enter() {
    // `fetch_add` gives the count before the addition: a call that is alone sees 0, one that
    // arrives while another is inside sees 1 and notes the overlap.
    if (inside_.fetch_add(1) != 0) overlapped = true;
    // Stretches each call so that unguarded threads are likely to meet. The guarded test makes 2 x
    // 200 x 2 = 800 calls one after another, so it takes at least 40 ms.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  void Leave() { inside_.fetch_sub(1); }
  std::atomic<int> inside_{0};
};

TEST_F(PlaceTest, TheThreadSafePlaceNeverLetsTwoCallsInAndMayBeReentered) {
  auto inner = std::make_shared<OverlapDetectingPlace>(
      AppBackup::CreateArchivePlaceOverArchive(&host_, u"uri"));
  auto place = AppBackup::CreateThreadSafeArchivePlace(inner);
  // Alternates two different calls, so a separate lock for each method would be caught as well.
  auto hammer = [&](const std::u16string& name) {
    for (int i = 0; i < 200; ++i) {
      place->SetStorageProperty(name, u"v");
      place->FindStorageProperty(name);
    }
  };
  std::thread first(hammer, u"one");
  std::thread second(hammer, u"two");
  first.join();
  second.join();
  // Has to be checked before the re-entrant call below: that one enters the probe a second time on
  // the same thread, finds the count at 1 and sets the flag too.
  EXPECT_FALSE(inner->overlapped);

  inner->outer = place.get();
  place->SetStorageProperty(u"reenter", u"v");  // would deadlock on a plain mutex
  EXPECT_EQ(place->FindStorageProperty(u"reenter").Get(), u"v");
}

TEST_F(PlaceTest, TheOverlapDetectorSeesUnguardedCalls) {
  auto inner = std::make_shared<OverlapDetectingPlace>(
      AppBackup::CreateArchivePlaceOverArchive(&host_, u"uri"));
  // Holds both threads back until both exist; otherwise the first might finish its calls before
  // the second has started.
  std::atomic<bool> go{false};
  auto hammer = [&] {
    while (!go) {
    }
    // Stops at the first overlap seen by either thread, while the limit of 200 ends the loop if
    // there is none. Only the finding call is made, so the threads do not change the place beneath
    // without a guard.
    for (int i = 0; i < 200 && !inner->overlapped; ++i) inner->FindStorageProperty(u"k");
  };
  std::thread first(hammer);
  std::thread second(hammer);
  go = true;
  first.join();
  second.join();
  EXPECT_TRUE(inner->overlapped);
}

}  // namespace
