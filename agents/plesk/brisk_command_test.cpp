#include "agents/plesk/brisk_command.h"

#include <gtest/gtest.h>

namespace agent::plesk {
namespace {

TEST(BriskRoot, EachSubCommandIsFoundByItsName) {
  const ovra::VersionInfo version{"1", "2", "3", "4", "5"};
  const auto api_url = [] { return base::Result<std::string>("https://127.0.0.1:8443"); };
  for (const char* name : {"freeze", "thaw", "restore", "version"}) {
    SCOPED_TRACE(name);
    auto root = NewRootCmd(version, api_url, "/usr/local/bin/brisk-agent");
    EXPECT_EQ(root->Name(), "brisk-agent");
    auto cmd = root->Parse({name});
    ASSERT_TRUE(cmd.ok()) << cmd.error().Message();
    ASSERT_NE(*cmd, nullptr);
    EXPECT_EQ((*cmd)->Name(), name);
    EXPECT_TRUE((*cmd)->run);
  }
}

}  // namespace
}  // namespace agent::plesk
