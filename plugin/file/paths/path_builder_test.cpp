/*
 * Checks that builders escape, split and refuse paths as their callers rely on. The tables run
 * AddChild, GetChild and GetParentPath against each other, with the split point handed over,
 * searched for or cached, and the last test matches each refused input with the code it throws.
 */
#include "plugin/file/paths/path_builder.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/hostcommon/error.h"
#include "plugin/foundation/errors/testing/error_testing.h"

namespace {

using error_testing::ThrownCode;

// Copies unit by unit, which is enough for the ASCII paths of these tables; the result only labels
// traces.
std::string NarrowPath(const std::u16string& text) { return std::string(text.begin(), text.end()); }

TEST(PathBuilder, EscapesChildrenAndReadsThemBack) {
  const struct {
    std::u16string parent;
    std::u16string name;
    std::u16string path;
  } kCases[] = {
      {u"", u"a/b", u"a\\/b"},
      {u"x", u"y", u"x/y"},
      {u"x", u"back\\slash", u"x/back\\\\slash"},
      {u"a\\/b", u"c/", u"a\\/b/c\\/"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(NarrowPath(c.path));
    auto child = CreatePathBuilder(c.parent)->AddChild(c.name);
    EXPECT_EQ(child->GetPath(), c.path);
    // The split point comes from AddChild here, so this reads the child through Unescape and not
    // through the search.
    EXPECT_EQ(child->GetChild(), c.name);
    // The parent comes back in its escaped form: a\/b, not a/b.
    EXPECT_EQ(child->GetParentPath()->GetPath(), c.parent);
  }
}

TEST(PathBuilder, SplitsAtSeparatorsAfterAnEvenRunOfEscapes) {
  const struct {
    std::u16string path;
    std::u16string child;
    std::u16string parent;
  } kCases[] = {
      {u"a\\\\/b", u"b", u"a\\\\"},  // two backslashes: the slash splits
      {u"a\\/b", u"a/b", u""},       // one backslash: the slash is part of the name
      {u"/a", u"a", u""},           {u"a/", u"", u"a"}, {u"p/q/r", u"r", u"p/q"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(NarrowPath(c.path));
    // A new builder for each of these two calls makes both do their own search.
    EXPECT_EQ(CreatePathBuilder(c.path)->GetChild(), c.child);
    EXPECT_EQ(CreatePathBuilder(c.path)->GetParentPath()->GetPath(), c.parent);
    auto builder = CreatePathBuilder(c.path);  // parent first, then the cached split point
    builder->GetParentPath();
    EXPECT_EQ(builder->GetChild(), c.child);
  }
}

TEST(PathBuilder, RefusesEmptyNamesEmptyBuildersAndBadEscapes) {
  EXPECT_EQ(ThrownCode([] { CreatePathBuilder(u"x")->AddChild(u""); }),
            AppBackup::kPathBuilderEmptyChildError);
  EXPECT_EQ(ThrownCode([] { CreatePathBuilder(u"")->GetChild(); }),
            AppBackup::kPathBuilderEmptyError);
  EXPECT_EQ(ThrownCode([] { CreatePathBuilder(u"")->GetParentPath(); }),
            AppBackup::kPathBuilderEmptyError);
  // The path ends in a lone backslash, with nothing left for it to escape.
  EXPECT_EQ(ThrownCode([] { CreatePathBuilder(u"a/b\\")->GetChild(); }),
            AppBackup::kUnexpectedEscapeEndErrorCode);
  // Here the backslash stands before b, which is neither a separator nor a backslash.
  EXPECT_EQ(ThrownCode([] { CreatePathBuilder(u"a/\\b")->GetChild(); }),
            AppBackup::kUnbalancedEscapeErrorCode);
  EXPECT_EQ(ThrownCode([] {
              AppBackup::PathBuilderTools tools{nullptr, u'/'};
              // Constructed directly, because CreatePathBuilder brings tools that have an escaper.
              AppBackup::PathBuilder(tools, u"a", 0, 1);
            }),
            0x15d001fu);
}

}  // namespace
