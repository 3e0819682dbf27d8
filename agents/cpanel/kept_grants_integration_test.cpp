// The kept grants on real files (the state directory must be root's).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "agents/base/testing/temp_dir.h"
#include "agents/cpanel/kept_grants.h"

namespace agent::cpanel {
namespace {

using ::testing::HasSubstr;

class KeptGrantsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the state directory must be root's";
    config_.RunStateDir = tmp_ / "runs";
  }

  base::testing::TempDir tmp_;
  restoreenv::RestoreConfigBase config_;
  base::OsFileSystem fs_;
};

// Kept, read back, dropped; one database's grants are not another's, however the names are
// spelt; nothing kept reads as no grants.
TEST_F(KeptGrantsTest, WhatIsKeptComesBackUntilDropped) {
  const KeptGrants shop(fs_, config_, "alice_shop");
  const KeptGrants other(fs_, config_, "alice_shop/../x");
  auto none = shop.Load();
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_TRUE(none->empty());
  const dbserver::Privileges grants = {{"alice_ro", "SELECT"}, {"alice_rw", "SELECT,INSERT"}};
  ASSERT_FALSE(shop.Save(grants));
  ASSERT_FALSE(other.Save({{"x", "SELECT"}}));
  auto read = shop.Load();
  ASSERT_TRUE(read.ok()) << read.error().Message();
  EXPECT_EQ(*read, grants);
  ASSERT_FALSE(shop.Drop());
  ASSERT_FALSE(shop.Drop());
  read = shop.Load();
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(read->empty());
  read = other.Load();
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->size(), 1u);
  // The one file left, in the directory whatever the name: nothing beside it or above.
  const auto entries = [](const std::string& dir) {
    return std::distance(std::filesystem::directory_iterator(dir),
                         std::filesystem::directory_iterator());
  };
  EXPECT_EQ(entries(config_.RunStateDir + "/grants"), 1);
  EXPECT_EQ(entries(config_.RunStateDir), 1);
}

// A file that is not the map is an error naming it, not a database without grants.
TEST_F(KeptGrantsTest, AFileThatIsNotTheMapFailsNamingIt) {
  const KeptGrants shop(fs_, config_, "alice_shop");
  ASSERT_FALSE(shop.Save({}));
  for (const char* text : {"", "[1]", "{\"alice_ro\":7}", "{\"alice_ro\":"}) {
    SCOPED_TRACE(text);
    for (const auto& e : std::filesystem::directory_iterator(config_.RunStateDir + "/grants")) {
      std::ofstream(e.path()) << text;
    }
    auto read = shop.Load();
    ASSERT_FALSE(read.ok());
    EXPECT_THAT(read.error().Message(), HasSubstr(config_.RunStateDir + "/grants/"));
  }
}

TEST(WithKeptGrants, KeptUsersHoldWhatTheyHeldBefore) {
  EXPECT_EQ(
      WithKeptGrants({{"a", "SELECT"}, {"b", "SELECT"}}, {{"b", "SELECT,INSERT"}, {"c", "SELECT"}}),
      (dbserver::Privileges{{"a", "SELECT"}, {"b", "SELECT,INSERT"}, {"c", "SELECT"}}));
}

}  // namespace
}  // namespace agent::cpanel
