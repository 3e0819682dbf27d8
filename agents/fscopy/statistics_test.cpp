/*
 * Checks how byte counts round and the two ways a statistics task ends: by Stop and by the end of
 * its context. Counters are driven by hand, then read back through the getters and the captured
 * log, which is set up before the task starts. The period decides whether current lines appear
 * during a test.
 */
#include "agents/fscopy/statistics.h"

#include <gtest/gtest.h>

#include "agents/base/testing/log_capture.h"

namespace agent::fscopy {
namespace {

using std::chrono::nanoseconds;

// The unit is settled before rounding, so 1048575 stays 1024KiB. Exact halves go to the even
// number: 1536 (1.5) and 2560 (2.5) both give 2KiB.
TEST(HumanBytes, BinaryUnitsHalvesToEven) {
  const struct {
    std::uint64_t count;
    const char* text;
  } kCases[] = {
      {0, "0B"},
      {512, "512B"},
      {1023, "1023B"},
      {1024, "1KiB"},
      {1536, "2KiB"},
      {2560, "2KiB"},
      {1048575, "1024KiB"},
      {1048576, "1MiB"},
      {5ULL << 30, "5GiB"},
      // Just over a half, beyond what a double holds exactly: up, not to the even neighbour.
      {(5ULL << 59) + 1, "3EiB"},
      {UINT64_MAX, "16EiB"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(HumanBytes(c.count), c.text);
  }
}

TEST(Statistic, CountsOpenDirsAndLogsFinalLineOnStop) {
  base::testing::LogCapture log(base::LogLevel::kInfo);
  // An hour's period keeps current lines out, which the last text check relies on.
  auto stats = NewStatistic(base::Context::Background(), std::chrono::hours(1));
  stats->OpenDir();
  stats->OpenDir();
  stats->OpenDir();
  stats->CloseDir();
  // This fourth open follows a close, so the total reaches 4 while the maximum stays 3.
  stats->OpenDir();
  EXPECT_EQ(stats->GetCurrentDirs(), 3u);
  stats->EnqueueFile();
  stats->EnqueueFile();
  stats->DequeueFile();
  EXPECT_EQ(stats->GetEnqueuedFiles(), 1);
  stats->SetDepth(4);
  // A smaller depth must not lower the reported 4.
  stats->SetDepth(2);
  stats->SkippedEntry();
  stats->SkippedEntry();
  stats->Stop();
  const std::string text = log.Text();
  EXPECT_NE(
      text.find("FS Sync: Final statistics: Dirs cur/all/max/depth: 3/4/3/4; Files "
                "cur/all/max: 0/0/0; Copied files/bytes: 0/0B; Skipped entries: 2; Duration: "),
      std::string::npos)
      << text;
  EXPECT_EQ(text.find("Current statistics"), std::string::npos);
  stats->Stop();  // a second Stop returns at once
}

TEST(Statistic, LogsCurrentLineEachPeriodAndFinalWhenContextEnds) {
  base::testing::LogCapture log(base::LogLevel::kInfo);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto stats = NewStatistic(ctx, std::chrono::milliseconds(20));
  stats->OpenFile();
  stats->CopiedFile();
  stats->CopiedBytes(1536);
  // Polling waits for the line itself, so a slow machine only delays the test.
  while (log.Text().find("Current statistics") == std::string::npos) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Cancelled before Stop, so the final line awaited below comes from the context's end.
  cancel();
  while (log.Text().find("Final statistics") == std::string::npos) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stats->Stop();
  const std::string text = log.Text();
  EXPECT_NE(text.find("Dirs open/enqueued: 0/0; Files open/enqueued: 1/0"), std::string::npos);
  EXPECT_NE(text.find("Files cur/all/max: 1/1/1; Copied files/bytes: 1/2KiB"), std::string::npos);
}

}  // namespace
}  // namespace agent::fscopy
