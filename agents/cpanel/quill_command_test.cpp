/*
 * Checks that a root built by NewRootCmd resolves each sub-command name, and that the rsync
 * constraint holds from its bound upwards.
 */
#include "agents/cpanel/quill_command.h"

#include <gtest/gtest.h>

namespace agent::cpanel {
namespace {

TEST(QuillRoot, EachSubCommandIsFoundByItsName) {
  const ovra::VersionInfo version{"1", "2", "3", "4", "5"};
  for (const char* name : {"freeze", "thaw", "file-copy", "restore", "version"}) {
    SCOPED_TRACE(name);
    // A new root for each name keeps one parse from affecting the next.
    auto root = NewRootCmd(version, "/usr/local/bin/quill-agent");
    EXPECT_EQ(root->Name(), "quill-agent");
    auto cmd = root->Parse({name});
    ASSERT_TRUE(cmd.ok()) << cmd.error().Message();
    ASSERT_NE(*cmd, nullptr);
    EXPECT_EQ((*cmd)->Name(), name);
    EXPECT_TRUE((*cmd)->run);
  }
}

TEST(MinRsyncVersion, AcceptsThreeOneAndLater) {
  // 3.1.0 is the bound itself and passes; 3.0.9 fails on its minor part.
  for (const auto& [text, ok] : std::initializer_list<std::pair<const char*, bool>>{
           {"3.1.0", true}, {"3.2.7", true}, {"3.0.9", false}, {"2.6.9", false}}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(MinRsyncVersion().Check(*core::Version::Parse(text)), ok);
  }
}

}  // namespace
}  // namespace agent::cpanel
