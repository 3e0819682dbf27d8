/*
 * Checks the lexical path helpers on literal texts, with no file system involved.
 */
#include "agents/base/path.h"

#include <gtest/gtest.h>

namespace agent::base {
namespace {

TEST(CleanPath, CleansLexically) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", "."},
      {"/", "/"},
      {"a//b/", "a/b"},
      {"/a/./b/../c", "/a/c"},
      {"/../..", "/"},
      {"../a", "../a"},
      {"a/../..", ".."},
      {"/srv/a/", "/srv/a"},
      {"a/b/", "a/b"},
      {"/a//b/./c", "/a/b/c"},
      {"/../a", "/a"},
      {"a/b/../../c", "c"},
      {"./", "."},
      {"/a/b/", "/a/b"},
      {"../../x/..", "../.."},
      {"abc/def/..", "abc"},
  };
  // In "a/../.." the first ".." cancels "a" and the second finds an empty stack, so ".." remains;
  // "/../.." drops both because the path is rooted.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.out);
  }
}

TEST(JoinPath, SkipsEmptyAndCleans) {
  EXPECT_EQ(JoinPath({".", "a"}), "a");
  EXPECT_EQ(JoinPath({"/mnt/b", "home/user"}), "/mnt/b/home/user");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(JoinPath({"/src/", "."}), "/src");
}

TEST(DirName, DropsTheLastElement) {
  EXPECT_EQ(DirName("/etc/my.cnf"), "/etc");
  EXPECT_EQ(DirName("/my.cnf"), "/");
  EXPECT_EQ(DirName("my.cnf"), ".");
  // The text ends in a slash, so the element dropped is the empty one after it and "a/b" stays
  // whole.
  EXPECT_EQ(DirName("a//b/"), "a/b");
}

}  // namespace
}  // namespace agent::base
