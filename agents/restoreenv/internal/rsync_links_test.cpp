#include "agents/restoreenv/internal/rsync_links.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agents/base/testing/log_capture.h"
#include "agents/base/testing/temp_dir.h"

namespace agent::restoreenv::internal {
namespace {

namespace stdfs = std::filesystem;

TEST(ReachOf, AbsoluteLinksCountOnlyInsideTheDestinationAndRelativeOnesAsRsyncCounts) {
  struct Case {
    const char* path;
    const char* target;
    LinkReach reach;
  };
  const Case cases[] = {
      {"public_html/abs_in", "/home/web1/public_html/sub", LinkReach::kIntoDestination},
      {"a", "/home/web1", LinkReach::kIntoDestination},
      {"a", "/home/web1/", LinkReach::kIntoDestination},
      {"a", "//home//web1/./x", LinkReach::kIntoDestination},
      {"a", "/home/web10/x", LinkReach::kOutOfDestination},
      {"a", "/home/web1/../web2/x", LinkReach::kOutOfDestination},
      {"a", "/home/web1/x/../y", LinkReach::kOutOfDestination},
      {"a", "/etc/passwd", LinkReach::kOutOfDestination},
      {"a", "/", LinkReach::kOutOfDestination},
      {"a", "", LinkReach::kOutOfDestination},
      {"a", "b/c", LinkReach::kWithinTree},
      {"a", "..", LinkReach::kOutOfDestination},
      {"d/a", "..", LinkReach::kWithinTree},
      {"d/a", "../..", LinkReach::kOutOfDestination},
      {"d/a", "../x/../../y", LinkReach::kOutOfDestination},
      {"d/a", "x/../../y", LinkReach::kWithinTree},
      {"d/e/a", "./../.././f", LinkReach::kWithinTree},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReachOf(c.path, c.target, "/home/web1/"), c.reach) << c.path << " -> " << c.target;
  }
  EXPECT_EQ(ReachOf("a", "/etc/passwd", "/"), LinkReach::kIntoDestination);
}

class RsyncLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = dir_.Join("backup");
    destination_ = dir_.Join("home");
    for (const char* d : {"", "/docs", "/docs/mail", "/mail", "/docs/c.tmp", "/keep"}) {
      stdfs::create_directories(source_ + d);
    }
    stdfs::create_directories(destination_);
  }
  void Link(const std::string& name, const std::string& target) {
    stdfs::create_symlink(target, source_ + "/" + name);
  }
  fscopy::Parameters Params(std::vector<std::string> include, std::vector<std::string> exclude) {
    fscopy::Parameters p;
    p.Source = source_ + "/";
    p.Destination = destination_ + "/";
    p.Include = std::move(include);
    p.Exclude = std::move(exclude);
    return p;
  }
  std::vector<std::string> Found(const fscopy::Parameters& params) {
    auto found = FindAbsoluteLinks(base::Context::Background(), params);
    EXPECT_TRUE(found.ok()) << found.error().Message();
    std::vector<std::string> paths;
    if (found.ok()) {
      for (const AbsoluteLink& link : *found) paths.push_back(link.path);
    }
    return paths;
  }

  base::testing::TempDir dir_;
  std::string source_;
  std::string destination_;
};

// What rsync is told to exclude is not put back, requested paths bound the search, and each
// link leading out of the destination is named once.
TEST_F(RsyncLinksTest, FindsTheLinksIntoTheDestinationAsRsyncSelectsThem) {
  for (const char* name : {"top", "docs/a", "docs/mail/b", "mail/c", "docs/c.tmp/d", "keep/e"}) {
    Link(name, destination_ + "/keep");
  }
  Link("docs/out", "/etc/passwd");
  Link("docs/rel", "../keep");
  using Paths = std::vector<std::string>;
  EXPECT_EQ(Found(Params({}, {})),
            (Paths{"docs/a", "docs/c.tmp/d", "docs/mail/b", "keep/e", "mail/c", "top"}));
  // An excluded path is taken from the top alone, its characters as they are.
  EXPECT_EQ(Found(Params({}, {"mail", "docs/c.tmp"})),
            (Paths{"docs/a", "docs/mail/b", "keep/e", "top"}));
  EXPECT_EQ(Found(Params({}, {"/mail", "docs/mail"})),
            (Paths{"docs/a", "docs/c.tmp/d", "keep/e", "top"}));
  EXPECT_EQ(Found(Params({}, {"*.tmp", "docs/*"})),
            (Paths{"docs/a", "docs/c.tmp/d", "docs/mail/b", "keep/e", "mail/c", "top"}));
  EXPECT_EQ(Found(Params({"docs/", "/docs/mail/", "top", "missing"}, {})),
            (Paths{"docs/a", "docs/c.tmp/d", "docs/mail/b", "top"}));
  EXPECT_EQ(Found(Params({"docs/mail/b", "mail/c"}, {"mail"})), Paths{"docs/mail/b"});
  auto [cancelled, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto stopped = FindAbsoluteLinks(cancelled, Params({}, {}));
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(base::Is(stopped.error(), base::kCanceled)) << stopped.error().Message();

  base::testing::LogCapture log(base::LogLevel::kWarning);
  Found(Params({"docs/", "docs/out"}, {}));
  const std::string text = log.Text();
  const std::string words = "Skipping the symbolic link \\\"docs/out\\\" -> \\\"/etc/passwd\\\"";
  const auto at = text.find(words);
  EXPECT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find(words, at + 1), std::string::npos) << text;
  EXPECT_EQ(text.find("docs/rel"), std::string::npos) << text;
}

}  // namespace
}  // namespace agent::restoreenv::internal
