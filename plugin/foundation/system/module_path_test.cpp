/*
 * Checks path normalisation on literal cases first, then the resolution built on it, and finally
 * the path of the running test program in narrow, leaf and wide form. Expected values for relative
 * and bare names come from the same system calls the code uses, so they hold wherever the tests
 * are started.
 */
#include "plugin/foundation/system/module_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "plugin/foundation/system/module_path_widening.h"

namespace {

TEST(AppendNormalizedPath, ResolvesDotsAndRepeatedSlashes) {
  const struct {
    const char* path;
    const char* tail;
    const char* expected;
  } kCases[] = {{"/opt/app", "../lib/./x.so", "/opt/lib/x.so"},
                {"/opt", "..", "/"},
                {"", "/a//b/", "/a/b"},
                {"/x", "/y", "/y"},
                {"/", "a", "/a"},
                {"rel", "..", "r"},
                {"", "..", ""},
                {"/a/b", "../../..", "/"},
                {"/a", "./b/../c", "/a/c"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.path) + " + " + c.tail);
    std::string path = c.path;
    AppendNormalizedPath(path, c.tail);
    EXPECT_EQ(path, c.expected);
  }
}

// The second name starts with "/", so the working directory plays no part: "." is dropped and ".."
// removes the first "lib" before the second is appended.
TEST(ResolveModulePath, RelativeNameIsTakenFromTheWorkingDirectory) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  std::string expected = cwd;
  AppendNormalizedPath(expected, "lib/x.so");
  EXPECT_EQ(ResolveModulePath("lib/x.so"), expected);
  EXPECT_EQ(ResolveModulePath("/srv/app/./lib/../lib/x.so"), "/srv/app/lib/x.so");
}

TEST(ResolveModulePath, BareNameIsTheExecutable) {
  char target[4096];
  const ssize_t length = readlink("/proc/self/exe", target, sizeof(target));
  // Stops here on failure, before a length of -1 could be cast to a huge size.
  ASSERT_GT(length, 0);
  EXPECT_EQ(ResolveModulePath(""), std::string(target, static_cast<size_t>(length)));
}

TEST(GetModulePath, IsAbsoluteAndNamesThisProgram) {
  // Linked statically into the test program, the module is the program itself.
  const std::string path = GetModulePath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path[0], '/');
  // Tied to the name of the test executable; renaming that target means changing this string.
  EXPECT_EQ(GetModuleLeafName(), "tarvo_foundation_system_tests");
  EXPECT_EQ(GetModulePathWide(), WidenPathBytes(path));
  // Compares two pointers, so it holds only if both calls return the same buffer.
  EXPECT_EQ(GetModulePathWide(), GetModulePathWide());
}

TEST(WidenPathBytes, HighBytesMapIntoThePrivateRange) {
  EXPECT_EQ(WidenPathBytes("/a\x80\xFF"), (std::u16string{u'/', u'a', 0xF880, 0xF8FF}));
}

}  // namespace
