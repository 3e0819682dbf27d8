/*
 * Runs the path operations against tables of names and compares the results or, for failures, the
 * chain of error codes. Raised turns a throwing call into that chain, outermost code first, and an
 * empty chain means success; in the tables that use it, the expected result is compared only then.
 * Operations that take a site get the same tag, kCaller, which lets a test check where the outer
 * error was made. Chains of several codes also show how one operation runs inside another.
 */
#include "plugin/foundation/text/file_name_parsing.h"

#include <gtest/gtest.h>

#include <functional>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/foundation/errors/utf8.h"

namespace {

using error_testing::ChainCodes;

// The id 0x77 is later compared with the site of a raised error, to show that the wrapping error
// carries the caller's tag.
const Common::LineTag kCaller{0x77, "caller.cpp", "Caller", 9};

// Runs the operation and returns the codes of the raised chain (empty when nothing was raised).
std::vector<uint32_t> Raised(const std::function<void()>& operation, Common::Error* out = nullptr) {
  try {
    operation();
  } catch (const Common::Error& error) {
    // Keeps the whole error for checks of its text, site or cause. When nothing is raised, out
    // keeps its old content, and exceptions of other types are not caught here.
    if (out != nullptr) *out = error;
    return ChainCodes(error);
  }
  return {};
}

using Codes = std::vector<uint32_t>;

// The function returns its error, so Raised is not needed. One information object serves all the
// calls: the relative name follows an absolute one, so rootName must be cleared and not left at
// "/".
TEST(FilePathInformation, DecomposesRootAndRelativePart) {
  FilePathInformation information;
  EXPECT_FALSE(GetFilePathInformation(u"///usr/lib", information).HasError());
  EXPECT_FALSE(information.isRelative);
  EXPECT_EQ(information.rootName, u"/");
  EXPECT_EQ(information.rootDirectory, u"/");
  EXPECT_EQ(information.relativePart, u"usr/lib");
  EXPECT_FALSE(GetFilePathInformation(u"a/b", information).HasError());
  EXPECT_TRUE(information.isRelative);
  EXPECT_TRUE(information.rootName.empty());
  EXPECT_EQ(information.relativePart, u"a/b");
  EXPECT_FALSE(GetFilePathInformation(u"/", information).HasError());
  EXPECT_TRUE(information.relativePart.empty());
  // More than one slash and nothing else: unlike "/", this is not taken as the root and fails like
  // an empty name.
  const Common::Error error = GetFilePathInformation(u"//", information);
  EXPECT_EQ(error.GetCode(), 0x15d0134u);
  EXPECT_EQ(error.GetText(), u"A file path is not identified.");
  // No site is passed in, so the error carries the function's own.
  EXPECT_EQ(error.GetRecord()->site_id, 0x0C5C3D3C4A853F20ull + 693);
  EXPECT_EQ(GetFilePathInformation(u"", information).GetCode(), 0x15d0134u);
}

TEST(SplitFilePath, SplitsIntoRootAndComponents) {
  struct Case {
    const char16_t* name;
    bool relative;
    const char16_t* root;
    FilePathComponents components;
    Codes error;
  };
  // Leading slashes collapse into one root and a trailing slash is dropped, but an empty component
  // inside is an error: "/usr//lib" gives 0x15d013b from the inner step, wrapped in 0x15d0142 from
  // SplitFilePath. "//" and the empty name fail with 0x15d0134, the code GetFilePathInformation
  // gives for them.
  const Case kCases[] = {
      {u"/usr/lib", false, u"/", {u"usr", u"lib"}, {}},
      {u"///usr/lib", false, u"/", {u"usr", u"lib"}, {}},
      {u"/usr/lib/", false, u"/", {u"usr", u"lib"}, {}},
      {u"/", false, u"/", {}, {}},
      {u"a/b", true, u"", {u"a", u"b"}, {}},
      {u"/usr//lib", false, u"", {}, {0x15d0142, 0x15d013b}},
      {u"//", false, u"", {}, {0x15d0142, 0x15d0134}},
      {u"", false, u"", {}, {0x15d0142, 0x15d0134}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(ConvertToUtf8(c.name));
    // The old entry must be gone after a successful split, which shows that the content is
    // replaced and not appended to; for "/" the list ends up empty.
    FilePathComponents components{u"old"};
    FilePathRoot root;
    const Codes raised = Raised([&] { root = SplitFilePath(kCaller, c.name, components); });
    EXPECT_EQ(raised, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(root.isRelative, c.relative);
      EXPECT_EQ(root.root, c.root);
      EXPECT_EQ(components, c.components);
    }
  }
  Common::Error error;
  FilePathComponents components;
  Raised([&] { SplitFilePath(kCaller, u"/usr//lib", components); }, &error);
  EXPECT_EQ(error.GetText(), u"Cannot split file path '/usr//lib' into parts.");
  EXPECT_EQ(error.GetRecord()->site_id, 0x77u);  // made at the caller's site
}

TEST(BuildFilePath, JoinsComponentsWithChecks) {
  // The root as two plain fields: GCC 12 at -O3 wrongly warns that a string member of a case
  // row may be used uninitialized.
  struct Case {
    bool relative;
    const char16_t* root;
    FilePathComponents components;
    const char16_t* name;
    Codes error;
  };
  // The first code is the wrapper made by BuildFilePath, the second the reason. An absolute root
  // must be "/": "/a" gives 0x15d014d and an empty one 0x15d013b, the code also used for an empty
  // component. A relative root without components would make an empty name and fails, while an
  // absolute root alone gives "/".
  const Case kCases[] = {
      {false, u"/", {u"usr", u"lib"}, u"/usr/lib", {}},
      {false, u"/", {}, u"/", {}},
      {true, u"", {u"a", u"b"}, u"a/b", {}},
      {true, u"", {}, u"", {0x15d0147, 0x15d0134}},
      {false, u"/a", {u"b"}, u"", {0x15d0147, 0x15d014d}},
      {false, u"", {u"b"}, u"", {0x15d0147, 0x15d013b}},
      {false, u"/", {u"x/y"}, u"", {0x15d0147, 0x15d0149}},
      {true, u"", {u"a", u""}, u"", {0x15d0147, 0x15d013b}},
  };
  for (const Case& c : kCases) {
    // Failing rows have an empty name, so the root is added to help tell them apart.
    SCOPED_TRACE(ConvertToUtf8(c.name) + " root " + ConvertToUtf8(c.root));
    std::u16string name;
    EXPECT_EQ(Raised([&] {
                name = BuildFilePath(kCaller, {c.relative, c.root}, c.components);
              }),
              c.error);
    if (c.error.empty()) {
      EXPECT_EQ(name, c.name);
    }
  }
  Common::Error error;
  Raised([&] { BuildFilePath(kCaller, {false, u"/"}, {u"x/y"}); }, &error);
  EXPECT_EQ(error.GetText(), u"Cannot combine the parts of the file path.");
  std::u16string cause;
  // The cause is a bare record and not a Common::Error, so its text is read through the record's
  // own operations.
  error.GetRecord()->cause->operations->GetRecordText(cause, error.GetRecord()->cause);
  EXPECT_EQ(cause, u"File path component 'x/y' contains forbidden symbol '/'.");
}

TEST(FileNameOperations, ConcatExtensionsAndVolumes) {
  struct Case {
    const char* label;
    // A callable without parameters lets operations with different signatures share one table.
    std::function<std::u16string()> operation;
    const char16_t* result;
    Codes error;
  };
  // ReplaceFileExtension on "/a/" passes 0x15d0144, 0x15d0145 and 0x15d013d outward from the
  // reason 0x15d013b, since a trailing "/" leaves no file name. The extension starts after the
  // last dot, so "archive.tar.gz" gives "gz" and ".profile" gives "profile". The second name of
  // ConcatFilePath must be relative and not empty.
  const Case kCases[] = {
      {"concat", [] { return ConcatFilePath(kCaller, u"/a/", u"b/c"); }, u"/a/b/c", {}},
      {"concat trailing", [] { return ConcatFilePath(kCaller, u"a", u"b/"); }, u"a/b", {}},
      {"concat absolute",
       [] { return ConcatFilePath(kCaller, u"/a", u"/b"); },
       u"",
       {0x15d0141, 0x15d0148}},
      {"concat empty",
       [] { return ConcatFilePath(kCaller, u"/a", u""); },
       u"",
       {0x15d0141, 0x15d0134}},
      {"concat bad name",
       [] { return ConcatFilePath(kCaller, u"//", u"b"); },
       u"",
       {0x15d0141, 0x15d0142, 0x15d0134}},
      {"extension", [] { return ExtractFileExtension(kCaller, u"/x/archive.tar.gz"); }, u"gz", {}},
      {"no extension", [] { return ExtractFileExtension(kCaller, u"/x/readme"); }, u"", {}},
      {"dot file", [] { return ExtractFileExtension(kCaller, u"/x/.profile"); }, u"profile", {}},
      {"directory",
       [] { return ExtractFileExtension(kCaller, u"/x/y/"); },
       u"",
       {0x15d0143, 0x15d013d, 0x15d013b}},
      {"file name", [] { return ExtractFileName(kCaller, u"/x/y.txt"); }, u"y.txt", {}},
      {"root file name",
       [] { return ExtractFileName(kCaller, u"/"); },
       u"",
       {0x15d013d, 0x15d013b}},
      {"base name", [] { return ExtractBaseFileName(kCaller, u"/x/a.b.c"); }, u"a.b", {}},
      {"replace",
       [] { return ReplaceFileExtension(kCaller, u"/a/b.txt", u"log"); },
       u"/a/b.log",
       {}},
      {"remove", [] { return ReplaceFileExtension(kCaller, u"b.txt", u""); }, u"b", {}},
      {"replace at root",
       [] { return ReplaceFileExtension(kCaller, u"/b.txt", u"log"); },
       u"/b.log",
       {}},
      {"replace relative",
       [] { return ReplaceFileExtension(kCaller, u"a/b", u"x"); },
       u"a/b.x",
       {}},
      {"replace directory",
       [] { return ReplaceFileExtension(kCaller, u"/a/", u"x"); },
       u"",
       {0x15d0144, 0x15d0145, 0x15d013d, 0x15d013b}},
      {"volume", [] { return ExtractVolumePath(kCaller, u"/a"); }, u"", {0x15d013f, 0x15d013b}},
      {"volume of nothing",
       [] { return ExtractVolumePath(kCaller, u""); },
       u"",
       {0x15d013f, 0x15d0134}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    std::u16string result;
    EXPECT_EQ(Raised([&] { result = c.operation(); }), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(result, c.result);
    }
  }
  // The messages quote the arguments as they were passed, so "/a/" keeps its trailing slash.
  Common::Error error;
  Raised([] { ConcatFilePath(kCaller, u"/a", u"/b"); }, &error);
  EXPECT_EQ(error.GetText(), u"Cannot concatenate path '/a' with file name '/b'.");
  Raised([] { ReplaceFileExtension(kCaller, u"/a/", u"x"); }, &error);
  EXPECT_EQ(error.GetText(), u"Cannot replace the file extension of file '/a/' to 'x'.");
}

TEST(FileNameOperations, ParentPaths) {
  struct Case {
    const char16_t* name;
    bool has_parent;
    const char16_t* parent;
  };
  // The root has no parent, just like a relative name of one component.
  const Case kCases[] = {
      {u"/a/b", true, u"/a/"}, {u"a/b", true, u"a/"}, {u"/a", true, u"/"},
      {u"a", false, u""},      {u"/", false, u""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(ConvertToUtf8(c.name));
    // The comparison below runs for every row, so a false result must also clear the old text.
    std::u16string parent = u"old";
    EXPECT_EQ(ExtractParentPath(c.name, parent), c.has_parent);
    EXPECT_EQ(parent, c.parent);
  }
}

TEST(FormatFilePathParts, JoinsWithSeparatorAndWrapper) {
  const FilePathComponents parts{u"a", u"b", u"c"};
  EXPECT_EQ(FormatFilePathParts(parts.begin(), parts.end(), u", ", u"'"), u"'a', 'b', 'c'");
  // An empty range gives an empty text, with neither separator nor wrappers.
  EXPECT_EQ(FormatFilePathParts(parts.begin(), parts.begin(), u"/", u""), u"");
  // Braces in a component must come through unchanged and not be read as argument placeholders.
  const FilePathComponents braces{u"{0}", u"{1}"};
  EXPECT_EQ(FormatFilePathParts(braces.begin(), braces.end(), u"/", u""), u"{0}/{1}");
}

}  // namespace
