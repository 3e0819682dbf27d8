/*
 * Runs DumpCachedRawStream on real files below the fixture's temporary directory and judges it by
 * the files left behind and the error chains traced. Tests that need dumps enabled call Configure
 * first, which fills the cache and then writes the setting beside it. The trace is emptied in
 * SetUp and again by each TracedChains call, so a count covers what happened since the last take.
 */
#include "plugin/places/raw_stream_archive_place.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/skrivo/skrivo.h"
#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/foundation/threads/canceller.h"
#include "plugin/places/archive_place_over_archive.h"
#include "plugin/places/cancel_checking_archive_place.h"
#include "plugin/places/testing/cached_raw_stream_place.h"
#include "plugin/places/testing/session_testing.h"
#include "plugin/places/thread_safe_archive_place.h"

namespace {

using file_testing::ReadFileBytes;
using file_testing::WriteFileBytes;
using session_testing::CachedRawStreamPlace;
using session_testing::ListDirectory;
using session_testing::PlaceTest;

constexpr char kEnabled[] = "<cache><enable-dump/></cache>";

// Takes the records out of the trace, so a second call sees only newer ones. The codes of a chain
// run from the outer error to its causes; records of other kinds are dropped.
std::vector<std::vector<std::uint32_t>> TracedChains() {
  std::vector<std::vector<std::uint32_t>> chains;
  for (const auto& record : skrivo::TakeTraceRecords()) {
    if (record.kind == skrivo::TraceKind::kError) chains.push_back(record.codes);
  }
  return chains;
}

class DumpTest : public PlaceTest {
 protected:
  void SetUp() override {
    PlaceTest::SetUp();
    // Discards what the base set-up traced, so that tests can expect an empty trace or an exact
    // count.
    skrivo::TakeTraceRecords();
  }
  void TearDown() override {
    // Releases the fixture's hold on the place, and with it the folder handle it keeps, before the
    // folder is deleted.
    place_.reset();
    session_testing::RemoveTree(temp_ + "/archives");
    PlaceTest::TearDown();
  }

  std::string CacheDir() const { return temp_ + "/archives/sub"; }
  void Configure(const std::string& setting) {
    // Must come first: filling the cache creates archives/sub, where the setting is then written.
    place_->FillCache("stream bytes");
    WriteFileBytes(CacheDir() + "/archive_cache.config", setting);
  }
  // The raw-stream place as a session stacks it.
  std::shared_ptr<AppBackup::ArchivePlace> Stacked() {
    // Two decorators lie over the raw place, so a dump through this stack also tests the search
    // through layers.
    std::shared_ptr<AppBackup::ArchivePlace> safe = AppBackup::CreateThreadSafeArchivePlace(place_);
    return AppBackup::CreateCancelCheckingArchivePlace(
        safe, std::shared_ptr<AppBackup::Canceller>(AppBackup::CreateStandardCanceller()));
  }

  std::shared_ptr<CachedRawStreamPlace> place_ =
      std::make_shared<CachedRawStreamPlace>(u"s", u"sub");
};

TEST_F(DumpTest, EachDumpIsNumberedAndCounted) {
  Configure(kEnabled);
  AppBackup::DumpCachedRawStream(Stacked(), u"s", u"after_backup_");
  EXPECT_EQ(ReadFileBytes(CacheDir() + "/000_after_backup__s"), "stream bytes");
  // The length is given because the value holds zero bytes, at which a plain C string would end.
  EXPECT_EQ(ReadFileBytes(CacheDir() + "/s_counter.dat"), std::string("\x01\0\0\0", 4));

  // The same place dumps again: the number now comes from the counter file, and the first dump
  // must keep its old content.
  place_->FillCache("changed");
  AppBackup::DumpCachedRawStream(Stacked(), u"s", u"after_delete_");
  EXPECT_EQ(ReadFileBytes(CacheDir() + "/001_after_delete__s"), "changed");
  EXPECT_EQ(ReadFileBytes(CacheDir() + "/s_counter.dat"), std::string("\x02\0\0\0", 4));
  EXPECT_EQ(ReadFileBytes(CacheDir() + "/000_after_backup__s"), "stream bytes");
  EXPECT_TRUE(TracedChains().empty());
}

// Dump opens its source with creation, hence the empty file named other besides the empty dump.
TEST_F(DumpTest, AMissingCachedStreamDumpsEmpty) {
  Configure(kEnabled);
  AppBackup::DumpCachedRawStream(place_, u"other", u"after_backup_");
  EXPECT_EQ(ReadFileBytes(CacheDir() + "/000_after_backup__other"), "");
  EXPECT_EQ(ReadFileBytes(CacheDir() + "/other"), "");
}

TEST_F(DumpTest, WithoutTheSettingNothingIsDumpedForThePlacesLife) {
  Configure("<cache><other/></cache>");
  AppBackup::DumpCachedRawStream(place_, u"s", u"after_backup_");
  // The first dump has already settled the setting as off, so enabling it now has no effect on
  // this place. The listing shows no counter file either, since Dump returns before opening one.
  WriteFileBytes(CacheDir() + "/archive_cache.config", kEnabled);
  AppBackup::DumpCachedRawStream(place_, u"s", u"after_backup_");
  EXPECT_EQ(ListDirectory(CacheDir()), (std::vector<std::string>{"archive_cache.config", "s"}))
      << "the setting is read once";
}

// Covers a place with no raw stream below it, a null place, and a raw place without a cache. The
// empty listing proves that not even the archives folder was made.
TEST_F(DumpTest, PlacesWithoutARawStreamPlaceOrCacheAreLeftAlone) {
  AppBackup::DumpCachedRawStream(AppBackup::CreateArchivePlaceOverArchive(&host_, u"u"), u"s",
                                 u"after_backup_");
  AppBackup::DumpCachedRawStream(nullptr, u"s", u"after_backup_");
  AppBackup::DumpCachedRawStream(std::make_shared<CachedRawStreamPlace>(u"s", std::nullopt), u"s",
                                 u"after_backup_");
  EXPECT_TRUE(ListDirectory(temp_).empty());
  EXPECT_TRUE(TracedChains().empty());
}

TEST_F(DumpTest, FailuresAreTracedAndDropped) {
  // The dump file can be neither opened nor created: a directory holds its name.
  Configure(kEnabled);
  // The counter file does not exist yet, so this first dump takes number 000 and meets the
  // directory.
  mkdir((CacheDir() + "/000_after_backup__s").c_str(), 0700);
  AppBackup::DumpCachedRawStream(place_, u"s", u"after_backup_");
  const auto chains = TracedChains();
  ASSERT_EQ(chains.size(), 1u);
  // The outer code is the one DumpCachedRawStream wraps around a failure; the next is that of the
  // failure itself.
  EXPECT_EQ(chains[0].at(0), 0x15d0012u);
  EXPECT_EQ(chains[0].at(1), 0x15d0130u);
}

// Someone else's link or FIFO where a cache file or the setting goes: the cache is never written
// through the link nor the setting waited on; the dump fails, traced, and its caller goes on.
TEST_F(DumpTest, ALinkOrFifoInTheCacheIsRefusedPromptly) {
  Configure(kEnabled);
  const std::string outside = temp_ + "/outside";
  WriteFileBytes(outside, "outside");
  std::remove((CacheDir() + "/s").c_str());
  ASSERT_EQ(symlink(outside.c_str(), (CacheDir() + "/s").c_str()), 0);
  // Outside a dump the error is not swallowed: FillCache reaches OpenCacheFile directly and the
  // refusal arrives here.
  const Common::Error refused = error_testing::ExpectThrown([&] { place_->FillCache("bytes"); });
  EXPECT_NE(refused.GetText().find(u"It is not a regular file"), std::u16string::npos);
  EXPECT_EQ(ReadFileBytes(outside), "outside");
  std::remove((CacheDir() + "/s").c_str());
  std::remove(outside.c_str());

  // The name must be free for mkfifo. The place has not dumped yet, so the next call still reads
  // the setting and meets the FIFO.
  std::remove((CacheDir() + "/archive_cache.config").c_str());
  ASSERT_EQ(mkfifo((CacheDir() + "/archive_cache.config").c_str(), 0600), 0);
  alarm(30);  // a stalled open would hang the test: the alarm ends it instead
  AppBackup::DumpCachedRawStream(place_, u"s", u"after_backup_");
  // Cancels the alarm, which would otherwise end the process during a later test.
  alarm(0);
  EXPECT_EQ(TracedChains().size(), 1u);
  std::remove((CacheDir() + "/archive_cache.config").c_str());
}

}  // namespace
