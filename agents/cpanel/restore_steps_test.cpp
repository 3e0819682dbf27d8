#include <gtest/gtest.h>

#include "agents/base/testing/log_capture.h"
#include "agents/base/testing/temp_dir.h"
#include "agents/cpanel/database_restore.h"
#include "agents/cpanel/restore_operation.h"

namespace agent::cpanel {
namespace {

using Paths = std::vector<std::string>;

Account DomainAccount() {
  Account a;
  a.Name = "alice";
  a.HomeDir = "/home/alice";
  a.Domain = "alice.test";
  a.SubDomains = {"blog.alice.test", "shop.alice.test"};
  a.AddonDomains = {"addon.test"};
  a.DomainsData = {
      {"alice.test", {"", "main_domain", "alice", "", "", "/home/alice/public_html"}},
      {"blog.alice.test", {"", "sub_domain", "alice", "alice.test", "", "/home/alice/blog"}},
      {"shop.alice.test", {"", "sub_domain", "alice", "alice.test", "", "/home/alice/shop"}},
      {"addon.test", {"", "addon_domain", "alice", "", "addon.alice.test", "/var/www/addon"}},
  };
  return a;
}

TEST(PreparePaths, IncludesSelectedRootsAndExcludesUnselectedOnes) {
  const Account a = DomainAccount();
  const struct {
    const char* name;
    Paths domains;
    Paths failed;
    Paths include;
    Paths exclude;
  } kCases[] = {
      {"whole account",
       {"alice.test", "addon.test", "blog.alice.test", "shop.alice.test"},
       {},
       {"public_html"},
       {}},
      {"whole account, main failed",
       {"alice.test", "addon.test", "blog.alice.test", "shop.alice.test"},
       {"alice.test"},
       {},
       {}},
      {"main and one sub",
       {"alice.test", "blog.alice.test"},
       {},
       {"public_html", "blog"},
       {"shop"}},
      {"one sub alone", {"shop.alice.test"}, {}, {"shop"}, {}},
      {"failed sub neither copied nor excluded",
       {"alice.test", "blog.alice.test"},
       {"blog.alice.test"},
       {"public_html"},
       {"shop"}},
      {"root outside the home", {"addon.test"}, {}, {}, {}},
      {"unknown domain", {"nope.test"}, {}, {}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [include, exclude] = PreparePaths(a, c.domains, c.failed);
    EXPECT_EQ(include, c.include);
    EXPECT_EQ(exclude, c.exclude);
  }
}

TEST(FilterPaths, TakesTheStemThePathAndTheYamlForm) {
  Account a;
  a.HomeDir = "/home/alice";
  const struct {
    const char* path;
    Paths want;
  } kCases[] = {
      {"/home/alice/etc/alice.test/info/filter",
       {"etc/alice.test/info/filter", "etc/alice.test/info/filter",
        "etc/alice.test/info/filter.yaml"}},
      {"/home/alice/etc/alice.test/info/filter.yaml",
       {"etc/alice.test/info/filter", "etc/alice.test/info/filter.yaml",
        "etc/alice.test/info/filter.yaml"}},
      {"/home/alice/etc/alice.test/info/filter.cache",
       {"etc/alice.test/info/filter", "etc/alice.test/info/filter.cache",
        "etc/alice.test/info/filter.yaml"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(FilterPaths(a, {{"info@alice.test", c.path}}), c.want);
  }
}

TEST(CompareRsyncVersions, WidensOnlyFrom310) {
  const struct {
    const char* version;
    bool want;
  } kCases[] = {{"", false},     {"junk", false},  {"3.0.9", false},
                {"3.1.0", true}, {"v3.2.7", true}, {"3.1.0-rc1", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(CompareRsyncVersions(c.version), c.want);
  }
}

TEST(RsyncVersion, ReadsTheHostRsync) {
  auto v = RsyncVersion();
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_TRUE(CompareRsyncVersions(*v)) << *v;
}

TEST(HostDatabaseName, SuffixRenameAndLimit) {
  const struct {
    const char* name;
    const char* suffix;
    const char* old_name;
    const char* new_name;
    const char* want;  // "" for the length error
  } kCases[] = {
      {"alice_shop", "_old", "alice", "bob", "bob_shop_old"},
      {"alice_shop", "", "alice", "alice", "alice_shop"},
      {"shared", "_x", "alice", "bob", "shared_x"},
      {"shared", "_x", "", "", "shared_x"},
      {"xalice_alice", "", "alice", "bob", "xbob_alice"},
      {"alice_0123456789012345678901234567890123456789012345678", "", "alice", "bob",
       "bob_0123456789012345678901234567890123456789012345678"},
      {"alice_0123456789012345678901234567890123456789012345678", "_overflowing", "alice", "bob",
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = HostDatabaseName(c.name, c.suffix, c.old_name, c.new_name);
    if (*c.want == '\0') {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().Message().ends_with("is longer than 64 characters"));
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_EQ(EscapeDatabaseName("bob_shop_old"), "bob\\_shop\\_old");
}

TEST(RebaseBackupMailPaths, KeepsOnlyPathsBelowTheHome) {
  base::testing::LogCapture log(base::LogLevel::kWarning);
  EXPECT_EQ(RebaseBackupMailPaths({"/mnt/b/home/alice/mail/cur/1", "/mnt/b/home/bob/mail/cur/2"},
                                  "/mnt/b/home/alice/"),
            Paths{"mail/cur/1"});
  EXPECT_NE(log.Text().find("unreadable mail /mnt/b/home/bob/mail/cur/2 is not under"),
            std::string::npos);
}

TEST(GetMailboxFormatFromBackup, ReadsTheUserFile) {
  base::testing::TempDir mount;
  base::OsFileSystem fs;
  ASSERT_TRUE(mount.Write("var/cpanel/users/alice", "USER=alice\nMAILBOX_FORMAT= mdbox \n"));
  ASSERT_TRUE(mount.Write("var/cpanel/users/bob", "USER=bob\nMAILBOX_FORMAT=a=b\n"));
  auto format = GetMailboxFormatFromBackup(fs, mount.path(), "alice");
  ASSERT_TRUE(format.ok()) << format.error().Message();
  EXPECT_EQ(*format, "mdbox");
  auto none = GetMailboxFormatFromBackup(fs, mount.path(), "bob");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(),
            "MAILBOX_FORMAT not found in " + mount.path() + "/var/cpanel/users/bob");
  auto missing = GetMailboxFormatFromBackup(fs, mount.path(), "carol");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Message().starts_with("open " + mount.path()));
}

}  // namespace
}  // namespace agent::cpanel
