/*
 * Checks relative paths for nested, sibling, equal and unrelated pairs, and the pairs that must
 * fail.
 */
#include "agents/fscopy/internal/path.h"

#include <gtest/gtest.h>

namespace agent::fscopy::internal {
namespace {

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
    // From ../a to b there is no lexical answer, since climbing out would need the name of the
    // working directory.
    if (c.rel == nullptr) {
      EXPECT_FALSE(rel.ok());
    } else {
      ASSERT_TRUE(rel.ok()) << rel.error().Message();
      EXPECT_EQ(*rel, c.rel);
    }
  }
  // The message shows both paths as passed in, target first.
  EXPECT_EQ(RelPath("a", "/a").error().Message(), "Rel: can't make /a relative to a");
}

}  // namespace
}  // namespace agent::fscopy::internal
