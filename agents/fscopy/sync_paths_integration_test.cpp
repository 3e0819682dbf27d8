// Sync against paths that a caller can mis-spell or a tenant can poison (root: owners).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>

#include "agents/base/file_system.h"
#include "agents/base/safe_file.h"
#include "agents/base/testing/log_capture.h"
#include "agents/fscopy/internal/sync_run.h"
#include "agents/fscopy/sync.h"
#include "agents/fscopy/testing/temp_tree.h"

namespace agent::fscopy {
namespace {

using namespace std::chrono_literals;
using testing::Check;

constexpr uid_t kWeb1 = 1000;

Parameters PathParams(const std::string& src, const std::string& dst, bool merge = false) {
  Parameters p;
  p.Source = src;
  p.Destination = dst;
  p.Merge = merge;
  return p;
}

class SyncPathsTest : public ::testing::Test {
 protected:
  std::string At(const std::string& rel) const { return tmp_ / rel; }
  base::Error Run(const Parameters& p) { return Sync(base::Context::Background(), fs_, p); }

  base::OsFileSystem fs_;
  testing::TempDir tmp_;
};

// Whatever the spelling, overlapping roots are refused before anything is made, removed or
// copied (with merge off, an accepted overlap would empty the source).
TEST_F(SyncPathsTest, OverlappingRootsAreRefusedWhateverTheSpelling) {
  testing::BuildTree(At("src"), {{"sub", 'd'}, {"sub/f", 'f', "1"}, {"g", 'f', "2"}});
  Check(::symlink("src", At("link").c_str()) == 0, "symlink");
  Check(::symlink(At("src/sub").c_str(), At("sublink").c_str()) == 0, "symlink");
  struct Case {
    std::string src, dst, why;
  };
  const std::string same = "they are the same directory";
  const std::string dst_in = "the destination is inside the source";
  const std::string src_in = "the source is inside the destination";
  const Case cases[] = {
      {At("src"), At("src"), same},
      {At("src/"), At("src//"), same},
      {At("src"), At("src/sub/.."), same},
      {At("src"), At("link/"), same},
      {At("link/sub/.."), At("src"), same},
      {At("src"), At("src/sub"), dst_in},
      {At("src/"), At("src/new/"), dst_in},  // not made yet
      {At("src"), At("link/sub/new"), dst_in},
      {At("src"), At("sublink"), dst_in},
      {At("src/sub"), At("src"), src_in},
      {At("sublink/"), At("link"), src_in},
      {At("src/sub"), tmp_.path(), src_in},
  };
  const auto before = testing::ReadTree(tmp_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src + " -> " + c.dst);
    EXPECT_EQ(Run(PathParams(c.src, c.dst)).Message(),
              "source " + c.src + " and destination " + c.dst + " overlap: " + c.why);
    EXPECT_EQ(testing::ReadTree(tmp_.path()), before);
  }
  // A sibling whose name merely starts like the source is no overlap.
  EXPECT_FALSE(Run(PathParams(At("src"), At("src2"))));
  EXPECT_EQ(testing::ReadFileAt(At("src2/sub/f")), "1");
}

TEST_F(SyncPathsTest, PathWithANulByteIsRefusedBeforeAnythingIsTouched) {
  testing::BuildTree(At("src"), {{"f", 'f', "1"}});
  testing::BuildTree(At("dst"), {{"precious", 'f', "keep"}});
  using namespace std::string_literals;
  Parameters cut_destination = PathParams(At("src"), At("dst") + "\0/elsewhere"s);
  EXPECT_EQ(Run(cut_destination).Message(),
            "destination path \"" + At("dst") + "\\x00/elsewhere\" contains a NUL byte");
  Parameters cut_exclude = PathParams(At("src"), At("dst"));
  cut_exclude.Exclude = {"precious\0x"s};
  EXPECT_EQ(Run(cut_exclude).Message(), "exclude path \"precious\\x00x\" contains a NUL byte");
  EXPECT_EQ(testing::ReadTree(At("dst")),
            (std::map<std::string, std::string>{{"precious", "f:keep"}}));
}

// A tenant's link above the destination must not make root write into another user's place;
// root's own links (such as /home -> /data/home) keep working.
TEST_F(SyncPathsTest, DestinationIsReachedOnlyThroughLinksThatStayWithTheirOwner) {
  testing::BuildTree(At("src"), {{"f", 'f', "restored"}});
  testing::BuildTree(At("data"), {{"home", 'd'}, {"home/web1", 'd'}});
  testing::BuildTree(At("rootonly"), {{"secret", 'f', "root's"}});
  Check(::chown(At("data/home/web1").c_str(), kWeb1, kWeb1) == 0, "chown");
  Check(::symlink(At("data/home").c_str(), At("home").c_str()) == 0, "symlink");
  Check(::symlink(At("rootonly").c_str(), At("data/home/web1/site").c_str()) == 0, "symlink");
  Check(::lchown(At("data/home/web1/site").c_str(), kWeb1, kWeb1) == 0, "lchown");

  // A link as the root itself is refused as such; below it the walk refuses the step.
  for (const std::string& dst :
       {At("home/web1/site"), At("home/web1/site/"), At("home/web1/site/restore")}) {
    SCOPED_TRACE(dst);
    const base::Error err = Run(PathParams(At("src"), dst));
    ASSERT_TRUE(err);
    if (dst.ends_with("restore")) {
      EXPECT_TRUE(base::Is(err, base::kUnsafePath)) << err.Message();
    }
    EXPECT_EQ(testing::ReadTree(At("rootonly")),
              (std::map<std::string, std::string>{{"secret", "f:root's"}}));
  }

  ASSERT_FALSE(Run(PathParams(At("src"), At("home/web1/restore"))));
  EXPECT_EQ(testing::ReadFileAt(At("data/home/web1/restore/f")), "restored");
}

TEST_F(SyncPathsTest, SpecialFilesOfTheSourceAreSkippedWithAWarningAndCounted) {
  testing::BuildTree(At("src"), {{"pipe", 'p'}, {"f", 'f', "1"}});
  base::testing::LogCapture log(base::LogLevel::kInfo);
  ASSERT_FALSE(Run(PathParams(At("src"), At("dst"))));
  EXPECT_EQ(testing::ReadTree(At("dst")), (std::map<std::string, std::string>{{"f", "f:1"}}));
  const std::string text = log.Text();
  EXPECT_NE(text.find("Skipping pipe: a named pipe cannot be copied"), std::string::npos) << text;
  EXPECT_NE(text.find("Skipped entries: 1;"), std::string::npos) << text;
}

// Holes are kept: a restore never needs more space than the original.
TEST_F(SyncPathsTest, SparseFilesKeepTheirHoles) {
  constexpr off_t kHole = 32 << 20;
  const std::string chunk(4096, 'x');
  testing::BuildTree(At("src"), {});
  const auto make = [&](const std::string& name, bool tail_data) {
    const int fd = ::open(At("src/" + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    Check(fd >= 0, "open");
    Check(::pwrite(fd, chunk.data(), chunk.size(), 0) == 4096, "pwrite");
    if (tail_data) {
      Check(::pwrite(fd, chunk.data(), chunk.size(), kHole) == 4096, "pwrite");
    } else {
      Check(::ftruncate(fd, kHole) == 0, "ftruncate");  // ends in a hole
    }
    ::close(fd);
  };
  make("holey", true);
  make("tail_hole", false);
  ASSERT_FALSE(Run(PathParams(At("src"), At("dst"))));
  for (const char* name : {"holey", "tail_hole"}) {
    SCOPED_TRACE(name);
    const struct stat src = testing::Lstat(At(std::string("src/") + name));
    const struct stat dst = testing::Lstat(At(std::string("dst/") + name));
    EXPECT_EQ(dst.st_size, src.st_size);
    EXPECT_LE(dst.st_blocks, src.st_blocks);
    EXPECT_LT(dst.st_blocks * 512, 1 << 20);
    EXPECT_EQ(testing::ReadFileAt(At(std::string("dst/") + name)),
              testing::ReadFileAt(At(std::string("src/") + name)));
  }
}

// A FIFO put in a file's place after the listing: its transfer is skipped with a warning and
// counted, never waiting for a writer.
TEST_F(SyncPathsTest, FifoSwappedInBeforeTheTransferIsSkippedNotWaitedOn) {
  testing::BuildTree(At("src"), {{"f", 'p'}});
  testing::BuildTree(At("dst"), {});
  base::testing::LogCapture log(base::LogLevel::kInfo);
  auto stats = NewStatistic(base::Context::Background(), std::chrono::hours(1));
  auto budget = NewResourceManager(base::Context::Background(), 5s, 2);
  ASSERT_TRUE(budget.ok());
  {
    internal::SyncRun run(base::Context::Background(),
                          internal::SyncTarget{At("src"), At("dst"), false, {}, std::nullopt},
                          *stats, internal::PoolSizes{}, std::move(*budget));
    ASSERT_FALSE(run.OpenSource());
    auto dir = File::Open(At("dst"), O_RDONLY | O_DIRECTORY, 0);
    ASSERT_TRUE(dir.ok());
    auto dst = File::Open(At("dst/.part"), O_WRONLY | O_CREAT, 0600);
    ASSERT_TRUE(dst.ok());
    ASSERT_FALSE(run.Lock());
    auto placing =
        std::make_shared<internal::PlacingDir>(internal::PlacingDir{std::move(*dir), std::nullopt});
    internal::CopyJob job{"f", std::move(*dst), placing, "f",
                          internal::TempName(placing->dir->Fd(), ".part")};
    auto transfer = std::async(std::launch::async, [&] { return run.Transfer(job); });
    if (transfer.wait_for(5s) != std::future_status::ready) {
      // Let the blocked open go before failing, or the test would hang.
      const int writer = ::open(At("src/f").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      transfer.wait();
      if (writer >= 0) ::close(writer);
      FAIL() << "the transfer waited on the FIFO";
    }
    EXPECT_FALSE(transfer.get());
  }
  stats->Stop();
  // Neither the file nor its unfinished copy is left in the destination.
  EXPECT_TRUE(std::filesystem::is_empty(At("dst")));
  const std::string text = log.Text();
  EXPECT_NE(text.find("Skipping f: no longer a regular file in the source"), std::string::npos)
      << text;
  EXPECT_NE(text.find("Skipped entries: 1;"), std::string::npos) << text;
}

}  // namespace
}  // namespace agent::fscopy
