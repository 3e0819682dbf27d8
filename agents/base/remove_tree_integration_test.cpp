// Needs root: it mounts in a private mount namespace.
#include "agents/base/testing/remove_tree.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>

#include "agents/base/testing/temp_dir.h"

namespace agent::base::testing {
namespace {

namespace stdfs = std::filesystem;

// What a killed agent leaves: a host directory bound inside the test's tree, twice over, under a
// name that mountinfo escapes.
TEST(RemoveTestTree, DetachesMountsBelowTheTreeAndLeavesWhatTheyShowedAlone) {
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
  ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  TempDir host;
  std::ofstream(host / "precious") << "keep";
  char templ[] = "/tmp/remove-tree-test.XXXXXX";
  ASSERT_NE(::mkdtemp(templ), nullptr);
  const std::string tree = templ;
  const std::string target = tree + "/backup/dev dir";
  stdfs::create_directories(target);
  std::ofstream(tree + "/backup/file") << "x";
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(::mount(host.path().c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0);
  }
  RemoveTestTree(tree);
  EXPECT_FALSE(stdfs::exists(tree));
  std::ifstream in(host / "precious");
  std::string text;
  in >> text;
  EXPECT_EQ(text, "keep");
}

}  // namespace
}  // namespace agent::base::testing
