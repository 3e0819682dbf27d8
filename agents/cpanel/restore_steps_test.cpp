/*
 * Pins down the restore's helpers at two levels. The pure functions (domain and filter path lists,
 * request widening, version checks, database renames, mail path rebasing) run over tables of
 * inputs and exact results, so order and duplicates count. The mailbox pieces run through a
 * `RestoreOperation` on real files, in a fixture whose temporary directory holds a "backup" tree
 * as the mount point and, where needed, a "host" tree beside it. Most of those cases plant links,
 * FIFOs or decoy files in the backup and check by content or message which file was read.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agents/base/testing/log_capture.h"
#include "agents/base/testing/temp_dir.h"
#include "agents/cpanel/database_restore.h"
#include "agents/cpanel/restore_operation.h"

namespace agent::cpanel {
namespace {

using Paths = std::vector<std::string>;

// An account with one domain of each kind. The last string of each entry is the document root:
// blog and shop lie beside public_html rather than inside it, and the addon's root lies outside
// the home, so it has no path relative to the home.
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

// Naming all four domains gives the main root alone, while the main domain with one sub-domain
// lists both roots and excludes the sub-domain left out. Without the main domain nothing is
// excluded: shop alone does not name blog. A failed domain disappears from both lists, so its
// files are neither copied nor treated as unselected.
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
  // An addon domain shares its root with the sub-domain serving it (or lies inside it): the
  // unselected sub-domain's root is not excluded when that would drop the selected addon's.
  for (const std::string root : {"/home/alice/shop", "/home/alice/shop/addon"}) {
    SCOPED_TRACE(root);
    Account shared = a;
    // Moves the addon from /var/www/addon into the home, first onto shop's own root and then one
    // level below it. Excluding "shop" would cover both places.
    shared.DomainsData["addon.test"].DocumentRoot = root;
    auto [include, exclude] = PreparePaths(shared, {"alice.test", "addon.test"}, {});
    // Removing the 12 characters of "/home/alice/" leaves "shop" in the first round and
    // "shop/addon" in the second.
    EXPECT_EQ(include, (Paths{"public_html", root.substr(std::string("/home/alice/").size())}));
    EXPECT_EQ(exclude, (Paths{"blog"}));
  }
}

// The stem is the path without a final .yaml or .cache. For filter.cache the list is filter,
// filter.cache, filter.yaml. A plain path is its own stem and so appears twice, and a .yaml path
// repeats its last entry; the exact comparison means that removing duplicates in `FilterPaths`
// would fail here.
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

// Text that does not parse counts as too old instead of raising an error, so an unknown rsync
// leads to the narrower request. A leading "v" is accepted, and a pre-release ranks below its
// release: 3.1.0-rc1 is refused where 3.1.0 passes.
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

// Old rsync leaves only the mailboxes, plus the databases if the backup has some. New rsync adds
// four lists, of which `SkipHomeDir` takes away domains and files but not filters and forwarders.
// Databases need both an entry in the backup and no `SkipAccountDBs`: the second case has none to
// restore, the last has one but skips it.
TEST(WidenRequest, ByRsyncVersionHomeAndDatabases) {
  struct Case {
    const char* name;
    bool new_rsync;
    bool skip_home_dir;
    bool skip_databases;
    bool has_databases;
    const char* want;  // the lists set, then "users" when database users are recovered
  };
  const Case cases[] = {
      {"rsync 3.0.9", false, false, false, true, "mailboxes databases users"},
      {"rsync 3.1.0", true, false, false, false, "domains files filters forwarders mailboxes"},
      {"home skipped", true, true, false, false, "filters forwarders mailboxes"},
      {"home skipped, old rsync", false, true, false, false, "mailboxes"},
      {"databases skipped", true, false, true, true, "domains files filters forwarders mailboxes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccountParams params;
    params.SkipHomeDir = c.skip_home_dir;
    params.SkipAccountDBs = c.skip_databases;
    Account backup;
    if (c.has_databases) backup.DBs = {{"mysql", "alice_shop"}};
    WidenRequest(params, backup, c.new_rsync);
    std::string got;
    // The order here sets the order of the words in `want`, so a new list has to be added in the
    // same place in both.
    const std::pair<const char*, const OptionalList*> lists[] = {
        {"domains", &params.Domains},     {"files", &params.Files},
        {"filters", &params.Filters},     {"forwarders", &params.Forwarders},
        {"mailboxes", &params.Mailboxes}, {"databases", &params.Databases}};
    for (const auto& [name, list] : lists) {
      // An unset list means the step was not asked for, whereas a set but empty one asks for every
      // item. The two must stay distinct, which is why presence and emptiness are checked
      // separately.
      if (!*list) continue;
      EXPECT_TRUE((*list)->empty()) << name;
      got += std::string(got.empty() ? "" : " ") + name;
    }
    if (params.RecoverDbUsers) got += " users";
    EXPECT_EQ(got, c.want);
  }
}

// Runs the rsync installed on the test machine, so the test needs one of version 3.1.0 or later
// there.
TEST(RsyncVersion, ReadsTheHostRsync) {
  auto v = RsyncVersion();
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_TRUE(CompareRsyncVersions(*v)) << *v;
}

// The old account name is replaced where it first occurs, even inside a name: xalice_alice becomes
// xbob_alice, with the second alice kept. The limit applies to the finished name. In the last two
// cases "bob_" and 49 digits make 53 characters, which pass, and the 12 of "_overflowing" bring
// them to 65, one too many.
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
  // In a MySQL grant an underscore in a database name is a wildcard for any one character, so it
  // needs a backslash to match only itself.
  EXPECT_EQ(EscapeDatabaseName("bob_shop_old"), "bob\\_shop\\_old");
}

// Unlike database names, a user changes only at its beginning, and just once: alice_alice_wp
// becomes bob_alice_wp. Users without the prefix, and calls with equal or empty account names,
// come back unchanged.
TEST(HostDatabaseUser, TakesTheNewAccountsPrefix) {
  const struct {
    const char* user;
    const char* old_name;
    const char* new_name;
    const char* want;
  } kCases[] = {
      {"alice_wp", "alice", "bob", "bob_wp"}, {"alice_alice_wp", "alice", "bob", "bob_alice_wp"},
      {"alice", "alice", "bob", "alice"},  // the account's own user has no prefix
      {"guest", "alice", "bob", "guest"},     {"alice_wp", "alice", "alice", "alice_wp"},
      {"shared_wp", "", "", "shared_wp"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(HostDatabaseUser(c.user, c.old_name, c.new_name), c.want) << c.user;
  }
}

TEST(RebaseBackupMailPaths, KeepsOnlyPathsBelowTheHome) {
  // Has to exist before the call, since the warning about the dropped path is written during it.
  base::testing::LogCapture log(base::LogLevel::kWarning);
  EXPECT_EQ(RebaseBackupMailPaths({"/mnt/b/home/alice/mail/cur/1", "/mnt/b/home/bob/mail/cur/2"},
                                  "/mnt/b/home/alice/"),
            Paths{"mail/cur/1"});
  EXPECT_NE(log.Text().find("unreadable mail /mnt/b/home/bob/mail/cur/2 is not under"),
            std::string::npos);
}

// Blanks around the value are trimmed, so "= mdbox " reads as mdbox. A line with a second equals
// sign does not count as a setting and gives the same "not found" error as a file without one,
// while a missing user file reports the failed open instead.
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

namespace agent::cpanel {
namespace {

// Stands in for the database passes, which the mailbox tests do not exercise; each call succeeds
// without touching `config`.
class NoDatabases final : public DatabaseRecovery {
 public:
  ContextResult FirstPass(const base::ContextPtr& ctx, RestoreConfig&,
                          const dbserver::RequiredDatabases&, const std::string&,
                          const AccountParams&, const Account&, const Account&) override {
    // Later steps go on with the returned context, so the one received is handed back rather than
    // a null pointer.
    return {ctx, {}};
  }
  base::Error CloseBackup(RestoreConfig&) override { return {}; }
  base::Error PhaseTwo(const base::ContextPtr&, RestoreConfig&) override { return {}; }
};

const ovra::VersionInfo kStepsVersion{"1.2.3", "45", "2026-12-01", "abc123", "main"};

// Gives each test its own backup of the account alice. The home stays "/home/alice" as on the
// original host, and the code under test has to place it below the mount point itself.
class MailboxPiecesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto events = ovra::NewEventLogger(fs_, "Velmora Quill Agent", &kStepsVersion, "CPANEL", "110",
                                       tmp_ / "events.log");
    ASSERT_TRUE(events.ok());
    events_ = std::move(*events);
    RestoreConfig config;
    // Set before the operation is built, because the steps keep their own copy of the
    // configuration and would not see a later change.
    config.MountPoint = tmp_ / "backup";
    op_ = std::make_unique<RestoreOperation>(fs_, config, *events_, databases_);
    backup_.Name = "alice";
    backup_.HomeDir = "/home/alice";
    backup_.Domain = "alice.test";
  }
  void TearDown() override { ovra::CloseEvents(*events_); }

  // The declaration order matters: members are destroyed in reverse, so `op_` goes before the
  // databases, the event logger and the file system it refers to.
  base::testing::TempDir tmp_;
  base::OsFileSystem fs_;
  std::unique_ptr<ovra::EventLogger> events_;
  NoDatabases databases_;
  std::unique_ptr<RestoreOperation> op_;
  Account backup_;
};

// The part before the @ selects the line and the part after it selects the directory under etc.
// "info" exists in both domains with different hashes, so reading the wrong shadow would show. For
// sales the *LOCKED* mark is removed and the bare hash returned. An address needs exactly one @:
// "bad" has none and "a@b@c" has two.
TEST_F(MailboxPiecesTest, PasswordHashComesFromTheAddressDomainsShadow) {
  ASSERT_TRUE(tmp_.Write("backup/home/alice/etc/alice.test/shadow",
                         "info:$6$salt$hash:19000::::::\nsales:*LOCKED*$6$s$locked:1\n"));
  ASSERT_TRUE(tmp_.Write("backup/home/alice/etc/addon.test/shadow", "info:$6$addon$x:1\n"));
  const struct {
    const char* address;
    const char* want;  // the hash, or the error's beginning
    bool ok;
  } kCases[] = {
      {"info@alice.test", "$6$salt$hash", true},
      {"sales@alice.test", "$6$s$locked", true},
      {"info@addon.test", "$6$addon$x", true},
      {"nobody@alice.test", "no shadow entry for mailbox \"nobody\" in ", false},
      {"bad", "email bad must have proper format", false},
      {"a@b@c", "email a@b@c must have proper format", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.address);
    auto hash = op_->GetEmailAccountPasswdHash(backup_, c.address);
    // Stops here on a mismatch, since the branches below read either the value or the error, and
    // only one of them exists.
    ASSERT_EQ(hash.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*hash, c.want);
    } else {
      EXPECT_TRUE(hash.error().Message().starts_with(c.want)) << hash.error().Message();
    }
  }
}

TEST_F(MailboxPiecesTest, AShadowLinkedToTheHostShadowIsRefused) {
  ASSERT_TRUE(fs_.MkdirAll(tmp_ / "backup/home/alice/etc/alice.test", 0755).ok());
  std::filesystem::create_symlink("/etc/shadow", tmp_ / "backup/home/alice/etc/alice.test/shadow");
  auto hash = op_->GetEmailAccountPasswdHash(backup_, "info@alice.test");
  ASSERT_FALSE(hash.ok());
  // The message names the link's target, so the check is made on the resolved path and not on the
  // shadow's own place in the backup.
  EXPECT_EQ(hash.error().Message(), "srcFilePath evaluates to /etc/shadow");
}

// A link to a sibling of the mount point whose name the mount point begins ("backup" and
// "backupc") leads out of the backup: it is read inside the backup, as any host path is.
TEST_F(MailboxPiecesTest, AShadowLinkedBesideTheBackupIsReadInsideIt) {
  ASSERT_TRUE(tmp_.Write("backupc/shadow", "info:$6$host$file:1\n"));
  // The two files carry different hashes to show which was read. With a temporary directory
  // /tmp/x, the link names /tmp/x/backupc/shadow, and the expected file is
  // /tmp/x/backup/tmp/x/backupc/shadow. A bare text comparison would take /tmp/x/backupc for a
  // path inside /tmp/x/backup and read the other one.
  ASSERT_TRUE(tmp_.Write("backup" + tmp_.path() + "/backupc/shadow", "info:$6$in$backup:1\n"));
  ASSERT_TRUE(fs_.MkdirAll(tmp_ / "backup/home/alice/etc/alice.test", 0755).ok());
  std::filesystem::create_symlink(tmp_ / "backupc/shadow",
                                  tmp_ / "backup/home/alice/etc/alice.test/shadow");
  auto hash = op_->GetEmailAccountPasswdHash(backup_, "info@alice.test");
  ASSERT_TRUE(hash.ok()) << hash.error().Message();
  EXPECT_EQ(*hash, "$6$in$backup");
}

// The shadow is the account's own file: a FIFO there fails the address instead of hanging the
// restore, and a device (the restore binds the host's /dev into the backup) is never read.
TEST_F(MailboxPiecesTest, AShadowThatIsNoPlainFileFailsTheAddress) {
  const auto dir = tmp_ / "backup/home/alice/etc/alice.test";
  ASSERT_TRUE(fs_.MkdirAll(dir, 0755).ok());
  // Opening a FIFO for reading blocks until a writer appears, and none does here, so the file type
  // has to be checked without such an open.
  ASSERT_EQ(::mkfifo((dir + "/shadow").c_str(), 0644), 0);
  auto hash = op_->GetEmailAccountPasswdHash(backup_, "info@alice.test");
  ASSERT_FALSE(hash.ok());
  EXPECT_EQ(hash.error().Message(),
            "scan " + dir + "/shadow: " + dir + "/shadow is not a regular file");
  // The FIFO must go first, because creating a link over an existing name fails.
  std::filesystem::remove(dir + "/shadow");
  std::filesystem::create_symlink("/dev/zero", dir + "/shadow");
  ASSERT_TRUE(fs_.MkdirAll(tmp_ / "backup/dev", 0755).ok());
  // The absolute link to /dev/zero is resolved inside the backup and ends at this entry. A FIFO is
  // used because making a device node needs privileges, and it fails the same regular-file check.
  ASSERT_EQ(::mkfifo((tmp_ / "backup/dev/zero").c_str(), 0644), 0);  // stands in for the bind
  hash = op_->GetEmailAccountPasswdHash(backup_, "info@alice.test");
  ASSERT_FALSE(hash.ok());
  EXPECT_THAT(hash.error().Message(), ::testing::EndsWith("/dev/zero is not a regular file"));
}

// The backup's user file says mdbox while its override file is empty, so the empty result proves
// that the override wins by existing, whatever it contains.
TEST_F(MailboxPiecesTest, FormatsComeFromTheOverrideFilesFirst) {
  ASSERT_TRUE(tmp_.Write("backup/home/alice/mail/mailbox_format.cpanel", ""));
  ASSERT_TRUE(tmp_.Write("backup/var/cpanel/users/alice", "MAILBOX_FORMAT=mdbox\n"));
  Account host;
  host.Name = "alice";
  // The host's home is used as it stands, without the mount point in front, so it has to be a real
  // path in the temporary directory.
  host.HomeDir = tmp_ / "host/alice";
  ASSERT_TRUE(tmp_.Write("host/alice/mail/mailbox_format.cpanel", "maildir"));
  auto paths = op_->EmailPaths(backup_, host, "info@alice.test");
  ASSERT_TRUE(paths.ok()) << paths.error().Message();
  EXPECT_EQ(paths->host_dir, tmp_ / "host/alice/mail/alice.test/info");
  EXPECT_EQ(paths->backup_dir, tmp_ / "backup/home/alice/mail/alice.test/info");
  EXPECT_EQ(paths->host_format, "maildir");
  EXPECT_EQ(paths->backup_format, "");  // an empty override is taken as it is
  // An entry without an @ is the account's own mailbox, which lies in the mail directory itself
  // and not under a domain and user below it.
  auto main = op_->EmailPaths(backup_, host, "alice");
  ASSERT_TRUE(main.ok());
  EXPECT_EQ(main->host_dir, tmp_ / "host/alice/mail");
  EXPECT_EQ(main->backup_dir, tmp_ / "backup/home/alice/mail");
}

// The override file lies in the account's own home: one that is not a plain file is passed over
// for the account's settings, and a FIFO there must not hang the restore.
TEST_F(MailboxPiecesTest, AnOverrideThatIsNoPlainFileGivesWayToTheSettings) {
  ASSERT_TRUE(tmp_.Write("backup/var/cpanel/users/alice", "MAILBOX_FORMAT=mdbox\n"));
  // The link's target is a plain file inside the backup, so following the link would succeed and
  // return "not a format" as the format. Getting mdbox shows that the link itself is rejected.
  ASSERT_TRUE(tmp_.Write("backup/secret", "not a format"));
  ASSERT_TRUE(tmp_.Write("host/alice/mail/mailbox_format.cpanel", "maildir"));
  Account host;
  host.Name = "alice";
  host.HomeDir = tmp_ / "host/alice";
  const auto override_file = tmp_ / "backup/home/alice/mail/mailbox_format.cpanel";
  ASSERT_TRUE(fs_.MkdirAll(tmp_ / "backup/home/alice/mail", 0755).ok());
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "a link");
    // Clears the FIFO of the first round so that the link can take its name. In the first round
    // nothing is there, which `remove` reports by returning false, not by throwing.
    std::filesystem::remove(override_file);
    if (fifo) {
      ASSERT_EQ(::mkfifo(override_file.c_str(), 0644), 0);
    } else {
      std::filesystem::create_symlink(tmp_ / "backup/secret", override_file);
    }
    auto paths = op_->EmailPaths(backup_, host, "info@alice.test");
    ASSERT_TRUE(paths.ok()) << paths.error().Message();
    EXPECT_EQ(paths->backup_format, "mdbox");
    // The host's override is a plain file and still counts: falling back on one side leaves the
    // other alone.
    EXPECT_EQ(paths->host_format, "maildir");
  }
}

}  // namespace
}  // namespace agent::cpanel
