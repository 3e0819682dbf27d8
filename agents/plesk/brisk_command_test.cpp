#include "agents/plesk/brisk_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agents/base/testing/temp_dir.h"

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

// freeze looks for Plesk under the root it is given, whatever the machine has at /usr/local/psa:
// without it, it says so beside the missing psa.conf; with an installation but no psa.conf, it
// names that alone.
TEST(BriskRoot, FreezeLooksForPleskUnderItsRoot) {
  const ovra::VersionInfo version{"1", "2", "3", "4", "5"};
  const auto api_url = [] { return base::Result<std::string>("https://127.0.0.1:8443"); };
  base::testing::TempDir root;
  const std::string missing_conf =
      "open " + root.Join("etc/psa/psa.conf") + ": no such file or directory";
  const auto prepare = [&] {
    auto tree = NewRootCmd(version, api_url, "brisk-agent", root.path());
    auto cmd = tree->Parse({"freeze"});
    if (!cmd) return cmd.error();
    if (*cmd == nullptr) return base::NewError("no command");
    return (*cmd)->pre_run(**cmd);
  };
  EXPECT_EQ(prepare().Message(),
            "no Plesk found on this machine: neither /usr/local/psa nor /opt/psa is a directory, "
            "and " +
                missing_conf);
  ASSERT_EQ(::mkdir(root.Join("usr").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(root.Join("usr/local").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(root.Join("usr/local/psa").c_str(), 0755), 0);
  EXPECT_EQ(prepare().Message(), missing_conf);
}

}  // namespace
}  // namespace agent::plesk
