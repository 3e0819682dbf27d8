#include "agents/plesk/brisk_command.h"

#include <gtest/gtest.h>

#include <string>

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

// A host whose name does not resolve still says which build it runs.
TEST(BriskRoot, VersionNeedsNoApiAddress) {
  const ovra::VersionInfo version{"7.1", "2", "3", "4", "5"};
  bool asked = false;
  const auto api_url = [&asked] {
    asked = true;
    return base::Result<std::string>(base::NewError("this host's name does not resolve"));
  };
  auto root = NewRootCmd(version, api_url, "/usr/lib/tarvo/brisk-agent");
  auto cmd = root->Parse({"version"});
  ASSERT_TRUE(cmd.ok()) << cmd.error().Message();
  ASSERT_NE(*cmd, nullptr);
  // Execute would end the process: run the command's own steps as it does.
  ::testing::internal::CaptureStdout();
  base::Error err = (*cmd)->pre_run ? (*cmd)->pre_run(**cmd) : base::Error();
  if (!err) err = (*cmd)->run(**cmd);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_FALSE(asked);
  EXPECT_NE(out.find("Version:       7.1"), std::string::npos) << out;
}

}  // namespace
}  // namespace agent::plesk
