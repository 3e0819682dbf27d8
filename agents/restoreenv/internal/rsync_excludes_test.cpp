#include "agents/restoreenv/internal/rsync_excludes.h"

#include <gtest/gtest.h>

namespace agent::restoreenv::internal {
namespace {

// As rsync 3 reads each pattern of the cases, checked against it by hand.
TEST(ExcludedByRsync, ReadsEachPatternAsRsyncDoes) {
  struct Case {
    const char* pattern;
    const char* path;
    bool is_dir;
    bool excluded;
  };
  const Case cases[] = {
      {"mail", "mail", true, true},
      {"mail", "public_html/mail", true, true},  // a name at any depth
      {"mail", "mail/cur", true, false},         // but not what lies below it
      {"mail", "mailbox", false, false},
      {"public_html/sub", "public_html/sub", true, true},
      {"public_html/sub", "a/public_html/sub", true, true},  // a tail, whole components
      {"public_html/sub", "public_html/o/public_html/sub", true, true},
      {"public_html/sub", "xpublic_html/sub", true, false},
      {"public_html/sub", "public_html/sub/in", true, false},
      {"public_html/sub", "sub", true, false},
      {"/public_html/sub", "public_html/sub", true, true},  // anchored at the top
      {"/public_html/sub", "a/public_html/sub", true, false},
      {"*.tmp/", "docs/c.tmp", true, true},  // directories only
      {"*.tmp/", "docs/c.tmp", false, false},
      {"docs/*", "docs/a", false, true},
      {"docs/*", "docs/a/b", false, false},  // "*" takes no "/"
      {"c?t", "a/cat", false, true},
      {"/a\\b", "a\\b", false, true},  // no wildcard: a backslash is itself
      {"/\\[x]", "[x]", true, true},   // escaped, a wildcard is itself
      {"/\\[x]", "x", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExcludedByRsync({"other", c.pattern}, c.path, c.is_dir), c.excluded)
        << c.pattern << " on " << c.path << (c.is_dir ? "/" : "");
  }
  EXPECT_FALSE(ExcludedByRsync({}, "mail", true));
}

// The exact pattern of a path takes that path from the top alone, whatever its characters.
TEST(ExactRsyncPattern, TakesThePathFromTheTopAlone) {
  struct Case {
    const char* path;
    const char* pattern;
  };
  const Case cases[] = {
      {"mail", "/mail"},
      {"/public_html/sub", "/public_html/sub"},
      {"docs/[x]", "/docs/\\[x]"},
      {"a*b\\c", "/a\\*b\\\\c"},
      {"back\\slash", "/back\\slash"},  // no wildcard: left as it is
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string pattern = ExactRsyncPattern(c.path);
    EXPECT_EQ(pattern, c.pattern);
    const std::string path = c.path[0] == '/' ? c.path + 1 : c.path;
    EXPECT_TRUE(ExcludedByRsync({pattern}, path, true));
    EXPECT_FALSE(ExcludedByRsync({pattern}, "deeper/" + path, true));
  }
  EXPECT_FALSE(ExcludedByRsync({ExactRsyncPattern("docs/[x]")}, "docs/x", true));
}

}  // namespace
}  // namespace agent::restoreenv::internal
