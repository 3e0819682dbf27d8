#include "agents/fscopy/internal/path.h"

#include <gtest/gtest.h>

namespace agent::fscopy::internal {
namespace {

TEST(CleanPath, MatchesLexicalRules) {
  const struct {
    const char* in;
    const char* out;
  } kCases[] = {
      {"", "."},
      {"/", "/"},
      {"a/b/", "a/b"},
      {"/a//b/./c", "/a/b/c"},
      {"a/../..", ".."},
      {"/../a", "/a"},
      {"a/b/../../c", "c"},
      {"./", "."},
      {"/a/b/", "/a/b"},
      {"../../x/..", "../.."},
      {"abc/def/..", "abc"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.out);
  }
}

TEST(RelPath, RelativeOrFails) {
  const struct {
    const char* base;
    const char* target;
    const char* rel;  // nullptr: fails
  } kCases[] = {
      {"/a/b", "/a/b/c/d", "c/d"}, {"/a/b", "/a/bc", "../bc"}, {"/a/b/", "/a/b", "."},
      {"/a/b", "/x", "../../x"},   {"a", "/a", nullptr},       {"../a", "b", nullptr},
      {".", "a/b", "a/b"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.base) + " -> " + c.target);
    auto rel = RelPath(c.base, c.target);
    if (c.rel == nullptr) {
      EXPECT_FALSE(rel.ok());
    } else {
      ASSERT_TRUE(rel.ok()) << rel.error().Message();
      EXPECT_EQ(*rel, c.rel);
    }
  }
  EXPECT_EQ(RelPath("a", "/a").error().Message(), "Rel: can't make /a relative to a");
}

TEST(JoinPath, SkipsEmptyAndCleans) {
  EXPECT_EQ(JoinPath({".", "a"}), "a");
  EXPECT_EQ(JoinPath({"/mnt/b", "home/user"}), "/mnt/b/home/user");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(JoinPath({"/src/", "."}), "/src");
}

}  // namespace
}  // namespace agent::fscopy::internal
