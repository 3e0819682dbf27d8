// The restore driver against a backup tree in a private mount namespace: the host's /home and
// /etc are private to the test (a tmpfs and an overlay), the panel tools are stand-ins, the copies
// are real. Database phases are recorded, not run.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agents/base/testing/log_capture.h"
#include "agents/base/testing/temp_dir.h"
#include "agents/core/freeze/testing/event_summaries.h"
#include "agents/cpanel/restore_operation.h"
#include "agents/restoreenv/working_area.h"
#include "tests/panel/testing/panel_sandbox.h"

namespace agent::cpanel {
namespace {

namespace stdfs = std::filesystem;
using core::testing::EventSummaries;
using nlohmann::json;
using panel_testing::JsonReply;
using panel_testing::PanelSandbox;
using panel_testing::WhmOk;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Fixed sample values for the event logger; the tests do not check them.
const ovra::VersionInfo kOperationVersion{"1.2.3", "45", "2026-12-01", "abc123", "main"};

// A missing file reads as an empty string, so a comparison fails with a clear message. An empty
// file looks the same, which is why the tests check those with `exists`.
std::string ReadRestoredText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the parent directories and replaces the content, so it serves for the backup tree and
// for host files.
void WriteText(const std::string& path, const std::string& text) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << text;
}

// Takes the place of the database passes and notes each call in order, so a test can check which
// entries reached the databases and that closing comes before phase two.
class RecordingDatabases final : public DatabaseRecovery {
 public:
  ContextResult FirstPass(const base::ContextPtr& ctx, RestoreConfig&,
                          const dbserver::RequiredDatabases& needed, const std::string& key,
                          const AccountParams& params, const Account& backup,
                          const Account& host) override {
    // Reads like "first pass 1001 alice->alice", with " databases" added when the entry names a
    // database list. The unmapped entry has no names and gives "first pass 0 ->".
    calls.push_back("first pass " + key + " " + backup.Name + "->" + host.Name +
                    (params.Databases ? " databases" : ""));
    needed_seen.push_back(needed);
    // The context goes back unchanged. The error is empty unless a test sets it, and the call has
    // been recorded by then in either case.
    return {ctx, fail_first_pass};
  }
  base::Error CloseBackup(RestoreConfig&) override {
    calls.push_back("close backup");
    return {};
  }
  base::Error PhaseTwo(const base::ContextPtr&, RestoreConfig&) override {
    calls.push_back("phase two");
    return {};
  }
  std::vector<std::string> calls;
  std::vector<dbserver::RequiredDatabases> needed_seen;  // by each first pass
  base::Error fail_first_pass;
};

// Metadata for one account and one unmapped database. Its paths have to agree with the tree that
// SetUp writes, and its ids with the sandbox's passwd and group text.
Meta BackupMeta() {
  Meta m;
  // The key is the account's id as text, the same one the requests use.
  Account& a = m.Accounts["1001"];
  a.Name = "alice";
  a.Id = "1001";
  a.Gid = 1001;
  a.HomeDir = "/home/alice";
  a.Domain = "alice.test";
  a.SubDomains = {"blog.alice.test"};
  // The sub-domain's root lies beside public_html and not within it, so a test can tell a copy of
  // one from a copy of the other.
  a.DomainsData = {
      {"alice.test", {"", "main_domain", "alice", "", "", "/home/alice/public_html"}},
      {"blog.alice.test", {"", "sub_domain", "alice", "alice.test", "", "/home/alice/blog"}},
  };
  // Names the cache file, which the tree does not contain; the restore is expected to bring the
  // "filter" and "filter.yaml" beside it.
  a.Filters = {{"info@alice.test", "/home/alice/etc/alice.test/info/filter.cache"}};
  a.Emails = {{"info", "info@alice.test", 0}};
  m.UnmappedDBs = {{"mysql", "shared"}};
  return m;
}

// Builds a host and a backup for each test and runs the real driver between them. It needs the
// right to create mount namespaces, in practice root. SetUp goes in a fixed order: private mounts
// first, then the backup tree, then the panel sandbox, then the host's home.
class RestoreDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("PATH", "/sbin:/bin:/usr/sbin:/usr/bin", 1);
    // From here on, mounts made by this process belong to its own namespace.
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
    // A new namespace can still share mount events with its parent. Without making the tree
    // private, the mounts below could appear on the machine itself.
    ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    // The host side: an empty /home and /srv (a file of no account lands there), and an /etc and
    // /var whose changes stay in the test. The namespace only hides mounts: whatever the run
    // writes outside these would reach the machine.
    for (const char* dir : {"/home", "/srv"}) {
      ASSERT_EQ(::mount("tmpfs", dir, "tmpfs", 0, nullptr), 0) << dir;
    }
    const std::string layers = tmp_ / "layers";
    stdfs::create_directories(layers);
    // An overlay needs its upper and work directories on one filesystem, and that filesystem must
    // be able to carry them. A fresh tmpfs does, even where the temporary directory itself lies on
    // an overlay.
    ASSERT_EQ(::mount("tmpfs", layers.c_str(), "tmpfs", 0, nullptr), 0);
    for (const char* dir : {"/etc", "/var"}) {
      // `dir` starts with a slash, so "/etc" gives "<layers>/etc-upper" and "<layers>/etc-work".
      const std::string upper = layers + dir + "-upper", work = layers + dir + "-work";
      stdfs::create_directories(upper);
      stdfs::create_directories(work);
      const std::string options =
          std::string("lowerdir=") + dir + ",upperdir=" + upper + ",workdir=" + work;
      // The directory is mounted over itself: reads still show the machine's files, while writes
      // land in the upper layer.
      ASSERT_EQ(::mount("overlay", dir, "overlay", 0, options.c_str()), 0) << dir;
    }

    mount_ = tmp_ / "backup";
    // Empty directories in the backup for the restore to bind the host's system trees onto.
    for (const char* d : {"dev", "proc", "sys"}) stdfs::create_directories(mount_ + "/" + d);
    // Differs from the text the tests write on the host, so the content shows which side won.
    WriteText(mount_ + "/home/alice/public_html/index.html", "backup index");
    WriteText(mount_ + "/home/alice/public_html/blog/post.html", "post");
    WriteText(mount_ + "/home/alice/blog/b.html", "blog");
    WriteText(mount_ + "/home/alice/notes.txt", "notes");
    WriteText(mount_ + "/home/alice/mail/cur/1", "mail");
    WriteText(mount_ + "/home/alice/etc/alice.test/info/filter", "filter");
    WriteText(mount_ + "/home/alice/etc/alice.test/info/filter.yaml", "yaml");
    WriteText(mount_ + "/etc/valiases/alice.test", "info: bob@x.test\n");
    // Empty on purpose: an empty file has to be restored too, which the test sees by its
    // existence.
    WriteText(mount_ + "/etc/vdomainaliases/alice.test", "");
    WriteText(mount_ + "/etc/valiases/blog.alice.test", "blog\n");
    WriteText(mount_ + "/srv/shared/data.txt", "shared");
    // Lies inside the backup at the path that Run gives as ClientMetaPath.
    WriteText(mount_ + "/home/metadata.json", MarshalMeta(BackupMeta()));

    // Keyed by the full command line. Here the host already has the account and its sub-domain, so
    // the default case has nothing to create; other tests change single replies.
    replies_ = {
        {"whmapi1 listaccts --output=json",
         JsonReply(WhmOk({{"acct", {{{"user", "alice"}, {"uid", "1001"}}}}}))},
        {"uapi --user=alice DomainInfo list_domains --output=json",
         JsonReply({{"result",
                     {{"data",
                       {{"main_domain", "alice.test"},
                        {"addon_domains", json::array()},
                        {"sub_domains", {"blog.alice.test"}}}},
                      {"errors", nullptr},
                      {"status", 1}}}})},
    };
    PanelSandbox::Options opts;
    // The host's alice has the ids of the backup's alice, so no owner mapping arises and the
    // driver leaves out the access logs in these tests. That step has a test of its own.
    opts.passwd = "root:x:0:0::/root:/bin/bash\nalice:x:1001:1001::/home/alice:/bin/bash\n";
    opts.group = "root:x:0:\nalice:x:1001:\n";
    // Returns an error text, empty on success.
    ASSERT_EQ(sandbox_.Enter({{"replies", replies_}}, opts), "");
    // Made only now, because the tmpfs mounted above hides whatever /home held before.
    stdfs::create_directories("/home/alice");
    ASSERT_EQ(::chown("/home/alice", 1001, 1001), 0);
  }

  // The namespace stays with the test program: its mounts go with the test.
  void TearDown() override {
    // The layers go last because the overlays on /var and /etc keep their upper directories there.
    // The detach is lazy and its result is ignored, so this also works after a SetUp that stopped
    // halfway.
    for (const std::string& m : {std::string("/var"), std::string("/etc"), std::string("/srv"),
                                 std::string("/home"), tmp_ / "layers"}) {
      ::umount2(m.c_str(), MNT_DETACH);
    }
  }

  // The shared part of `config` for `args`, lending it wg_.
  base::Error NewConfig(const core::RecoveryArgs& args, RestoreConfig& config) {
    auto made = restoreenv::NewRestoreConfigBase(args, {.Wg = &wg_});
    if (!made) return made.error();
    // Only the base part is assigned; `parameters` and the other members of RestoreConfig stay as
    // they are.
    static_cast<restoreenv::RestoreConfigBase&>(config) = std::move(*made);
    return {};
  }

  // Runs the driver on `request` (copying files by the tree copy, or by rsync) and returns its
  // error text.
  std::string Run(const std::string& request, bool parallel = true) {
    auto decoded = UnmarshalRestoreRequest(request);
    EXPECT_TRUE(decoded.ok()) << decoded.error().Message();
    core::RecoveryArgs args;
    args.MountPoint = mount_;
    args.TmpPath = tmp_ / "host-tmp";
    // Relative to the mount point, although it is written with a leading slash.
    args.ClientMetaPath = "/home/metadata.json";
    args.ParallelRestore = parallel;
    stdfs::create_directories(args.TmpPath);
    RestoreConfig config;
    EXPECT_FALSE(NewConfig(args, config));
    config.parameters = std::move(*decoded);
    auto events = ovra::NewEventLogger(fs_, "Velmora Quill Agent", &kOperationVersion, "CPANEL",
                                       "110", events_path_);
    EXPECT_TRUE(events.ok());
    base::Error err;
    {
      // The inner scope destroys the operation before the wait and the cleanup below take its
      // surroundings apart.
      RestoreOperation op(fs_, config, **events, databases_);
      err = op.Restore(base::Context::Background(), "metadata.json");
    }
    // Work counted in the group has to end before the directories it uses are removed.
    wg_.Wait();
    // Checked after failed runs as well, so each call of Run also tests that the mounts and
    // directories can be removed. A test may therefore call it several times.
    EXPECT_FALSE(
        restoreenv::RestoreCleanUp(fs_, config.MountPoint, config.SharedDir, config.RestoreDir));
    ovra::CloseEvents(**events);
    return err.Message();
  }

  // Declared first because `events_path_` is built from it while the fixture is constructed.
  base::testing::TempDir tmp_;
  std::string mount_;
  std::string events_path_ = tmp_ / "events.log";
  json replies_;
  PanelSandbox sandbox_;
  base::OsFileSystem fs_;
  base::WaitGroup wg_;
  RecordingDatabases databases_;
};

// Without entries there is no first pass, yet the backup is still closed and phase two still runs.
// No step was asked for, so only the metadata events appear.
TEST_F(RestoreDriverTest, EmptyRequestReadsValidatesAndEnds) {
  base::testing::LogCapture log(base::LogLevel::kInfo);
  EXPECT_EQ(Run("{}"), "");
  EXPECT_THAT(databases_.calls, ElementsAre("close backup", "phase two"));
  EXPECT_THAT(EventSummaries(events_path_),
              ElementsAre("read_metadata started", "read_metadata completed"));
  EXPECT_THAT(log.Text(), HasSubstr("Restore successful"));
}

TEST_F(RestoreDriverTest, FilesWithMailExcludedUnlessNamed) {
  WriteText("/home/alice/public_html/index.html", "host index");
  WriteText("/home/alice/public_html/extra.html", "host only");
  // An empty list asks for the whole home, and with "delete_files" the host is made to match it:
  // the changed file is replaced and the extra one removed.
  EXPECT_EQ(Run(R"({"1001":{"files":[],"delete_files":true}})"), "");
  EXPECT_EQ(ReadRestoredText("/home/alice/public_html/index.html"), "backup index");
  EXPECT_FALSE(stdfs::exists("/home/alice/public_html/extra.html"));  // mirrored
  EXPECT_EQ(ReadRestoredText("/home/alice/notes.txt"), "notes");
  // Left out because no path in the request names mail.
  EXPECT_FALSE(stdfs::exists("/home/alice/mail/cur/1"));
  EXPECT_THAT(databases_.calls,
              ElementsAre("first pass 1001 alice->alice", "close backup", "phase two"));
  // Steps that were not requested leave no events, though the first database pass is called
  // regardless.
  EXPECT_THAT(EventSummaries(events_path_),
              ElementsAre("read_metadata started", "read_metadata completed",
                          "restore_files started", "restore_files completed"));

  // Naming "mail" lifts the exclusion, and the directory comes with its content.
  EXPECT_EQ(Run(R"({"1001":{"files":["mail","notes.txt"]}})"), "");
  EXPECT_EQ(ReadRestoredText("/home/alice/mail/cur/1"), "mail");
}

// A path inside mail asks for that path: the whole home's mail exclude does not take it away,
// whichever route copies and however the path is spelt.
TEST_F(RestoreDriverTest, APathInsideMailIsRestored) {
  // Each spelling is tried with both copy routes, six runs in all.
  for (const bool parallel : {true, false}) {
    for (const char* files : {R"(["mail/cur/"])", R"(["/mail/cur/1"])", R"(["./mail//cur"])"}) {
      SCOPED_TRACE(std::string(parallel ? "tree copy " : "rsync ") + files);
      // Removed before each run, so a file left by the previous one cannot make the check pass.
      stdfs::remove_all("/home/alice/mail");
      EXPECT_EQ(Run(std::string(R"({"1001":{"files":)") + files + "}}", parallel), "");
      EXPECT_EQ(ReadRestoredText("/home/alice/mail/cur/1"), "mail");
      // Shows that the named path was copied and not the whole home.
      EXPECT_FALSE(stdfs::exists("/home/alice/notes.txt"));
    }
  }
}

TEST_F(RestoreDriverTest, FiltersAndForwarders) {
  // The two lists differ in meaning: the empty one asks for all filters, the other for a single
  // domain's forwarders.
  EXPECT_EQ(Run(R"({"1001":{"filters":[],"forwarders":["alice.test"]}})"), "");
  EXPECT_EQ(ReadRestoredText("/home/alice/etc/alice.test/info/filter"), "filter");
  EXPECT_EQ(ReadRestoredText("/home/alice/etc/alice.test/info/filter.yaml"), "yaml");
  EXPECT_EQ(ReadRestoredText("/etc/valiases/alice.test"), "info: bob@x.test\n");
  EXPECT_TRUE(stdfs::exists("/etc/vdomainaliases/alice.test"));
  // The backup holds this file as well, but the domain was not named.
  EXPECT_FALSE(stdfs::exists("/etc/valiases/blog.alice.test"));
  // Neither step may touch the rest of the home.
  EXPECT_FALSE(stdfs::exists("/home/alice/notes.txt"));
  EXPECT_THAT(EventSummaries(events_path_),
              ElementsAre("read_metadata started", "read_metadata completed",
                          "restore_filters started", "restore_filters completed",
                          "restore_mail_forwarders started", "restore_mail_forwarders completed"));
}

TEST_F(RestoreDriverTest, OneSubDomainIsCopiedAlone) {
  EXPECT_EQ(Run(R"({"1001":{"domains":["blog.alice.test"]}})"), "");
  EXPECT_EQ(ReadRestoredText("/home/alice/blog/b.html"), "blog");
  // Only the sub-domain's own root is copied; the main domain's files would show up here.
  EXPECT_FALSE(stdfs::exists("/home/alice/public_html"));
  EXPECT_THAT(EventSummaries(events_path_),
              ElementsAre("read_metadata started", "read_metadata completed",
                          "restore_domains started", "restore_domains completed"));
}

TEST_F(RestoreDriverTest, AMissingSubDomainIsCreatedAndAFailedOneIsLeftOut) {
  // The host now reports no sub-domain, so the step has to create it before copying.
  replies_["uapi --user=alice DomainInfo list_domains --output=json"] =
      JsonReply({{"result",
                  {{"data",
                    {{"main_domain", "alice.test"},
                     {"addon_domains", json::array()},
                     {"sub_domains", json::array()}}},
                   {"errors", nullptr},
                   {"status", 1}}}});
  // Accepts the other whmapi1 calls. The reply for "listaccts" stays in place, as the driver needs
  // it to list the host's accounts.
  replies_["whmapi1 *"] = JsonReply(WhmOk(json::object()));
  // Changing `replies_` alone has no effect; the sandbox has to be given the new state.
  sandbox_.SetState({{"replies", replies_}});
  EXPECT_EQ(Run(R"({"1001":{"domains":["blog.alice.test"]}})"), "");
  EXPECT_EQ(ReadRestoredText("/home/alice/blog/b.html"), "blog");
  // The document root is passed relative to the home: "/home/alice/blog" becomes "blog".
  EXPECT_THAT(sandbox_.Journal(), ::testing::Contains(std::vector<std::string>{
                                      "whmapi1", "create_subdomain", "domain=blog.alice.test",
                                      "document_root=blog", "--output=json"}));

  // Nothing selected is left to copy: the home directory is not mirrored instead.
  stdfs::remove_all("/home/alice/blog");
  // With "delete_files" set, this file would vanish if an empty selection were taken as the whole
  // home.
  WriteText("/home/alice/keep.txt", "host file");
  // Creation now fails, while listing the accounts still works.
  replies_["whmapi1 *"] = {{"exit", 1}, {"stderr", "denied"}};
  sandbox_.SetState({{"replies", replies_}});
  base::testing::LogCapture log(base::LogLevel::kWarning);
  // A sub-domain that cannot be created is left out with a warning, and the run still succeeds.
  EXPECT_EQ(Run(R"({"1001":{"domains":["blog.alice.test"],"delete_files":true}})"), "");
  EXPECT_FALSE(stdfs::exists("/home/alice/blog"));
  EXPECT_EQ(ReadRestoredText("/home/alice/keep.txt"), "host file");
  EXPECT_THAT(log.Text(), HasSubstr("skipping the copy"));
}

TEST_F(RestoreDriverTest, UnmappedFilesAndEmptyList) {
  EXPECT_EQ(Run(R"({"0":{"files":["/srv/shared/data.txt"]}})"), "");
  EXPECT_EQ(ReadRestoredText("/srv/shared/data.txt"), "shared");
  // Removed so that the second run would have to bring it back to fail the check below.
  stdfs::remove_all("/srv/shared");

  base::testing::LogCapture log(base::LogLevel::kInfo);
  // Only the calls of the second run are compared.
  databases_.calls.clear();
  EXPECT_EQ(Run(R"({"0":{"files":[]}})"), "");
  EXPECT_FALSE(stdfs::exists("/srv/shared"));
  EXPECT_THAT(log.Text(), HasSubstr("unmapped recovery with an empty file list restores no files"));
  // With no files to restore, the unmapped entry still goes through its first pass, with empty
  // names on both sides.
  EXPECT_THAT(databases_.calls, ElementsAre("first pass 0 ->", "close backup", "phase two"));
}

// What a private server the phase starts may show comes from the request and the metadata.
TEST_F(RestoreDriverTest, FirstPassGetsTheDatabasesTheRequestNeeds) {
  // "shared" is in the metadata's unmapped databases and is also asked for, so it appears in both
  // sets.
  EXPECT_EQ(Run(R"({"0":{"databases":["shared"]}})"), "");
  ASSERT_EQ(databases_.needed_seen.size(), 1u);
  EXPECT_THAT(databases_.needed_seen[0].required, ElementsAre("shared"));
  EXPECT_THAT(databases_.needed_seen[0].customers, ElementsAre("shared"));
}

TEST_F(RestoreDriverTest, FailuresEndTheRunWithTheirMessage) {
  // An unknown key stops the run in validation, before any database call.
  EXPECT_EQ(Run(R"({"7":{}})"), "parameter validation failed: 7 not found in meta");
  databases_.fail_first_pass = base::NewError("boom");
  EXPECT_EQ(Run(R"({"1001":{"files":["notes.txt"]}})"), "recoverDatabasesPhaseOne failed: boom");
  // The list holds the second run's call alone: the first run made none, and after the failing
  // pass neither the close nor phase two follows.
  EXPECT_THAT(databases_.calls, ElementsAre("first pass 1001 alice->alice"));
  // The path in the expected message is the mount point joined with ClientMetaPath.
  stdfs::remove(mount_ + "/home/metadata.json");
  EXPECT_THAT(Run("{}"), HasSubstr("loadMetaFileFromArchive(" + mount_ +
                                   "/home/metadata.json) failed with open "));
}

// Calls the step directly, because the driver runs it only when the ids differ and the fixture's
// are equal. The account moves from alice to bob, so names, ids and link target all change.
TEST_F(RestoreDriverTest, AccessLogsAreCopiedAndLinked) {
  const std::string logs = tmp_ / "domlogs";
  // The log directory has the same absolute path in the backup and on the host, so the backup's
  // copy lies at the mount point followed by that path.
  WriteText(mount_ + logs + "/alice/access.log", "GET /");
  // Given the backup's ids, so the check further down can see them changed.
  ASSERT_EQ(::chown((mount_ + logs + "/alice/access.log").c_str(), 1001, 1001), 0);
  stdfs::create_directories(logs);
  stdfs::create_directories("/home/bob/access-logs");  // an empty directory is replaced
  core::RecoveryArgs args;
  args.MountPoint = mount_;
  args.TmpPath = tmp_.path();
  args.ParallelRestore = true;
  RestoreConfig config;
  ASSERT_FALSE(NewConfig(args, config));
  auto events = ovra::NewEventLogger(fs_, "Velmora Quill Agent", &kOperationVersion, "CPANEL",
                                     "110", events_path_);
  ASSERT_TRUE(events.ok());
  RestoreOperation op(fs_, config, **events, databases_);
  Account backup = BackupMeta().Accounts["1001"];
  Account host;
  host.Name = "bob";
  host.HomeDir = "/home/bob";
  fscopy::UserGroupMapping m;
  // Index 0 is the backup's id and index 1 the host's. The values for user and group differ on the
  // host, so a mix-up would be noticed.
  m.Uid[0] = 1001;
  m.Uid[1] = 2002;
  m.Gid[0] = 1001;
  m.Gid[1] = 2003;
  ASSERT_EQ(
      op.RecoverAccessLogs(base::Context::Background(), backup, host, m, logs, false).Message(),
      "");
  // The directory takes the host account's name, "bob" in place of "alice".
  EXPECT_EQ(ReadRestoredText(logs + "/bob/access.log"), "GET /");
  EXPECT_EQ(stdfs::read_symlink("/home/bob/access-logs"), logs + "/bob");
  struct stat st;
  // `lstat` looks at the link itself; the `stat` below follows to the copied file.
  ASSERT_EQ(::lstat("/home/bob/access-logs", &st), 0);
  EXPECT_EQ(st.st_uid, 2002u);
  EXPECT_EQ(st.st_gid, 2003u);
  ASSERT_EQ(::stat((logs + "/bob/access.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 2002u);

  stdfs::remove("/home/bob/access-logs");
  // The link cannot take the place of a directory that holds files, so the step has to report an
  // error and not remove them.
  WriteText("/home/bob/access-logs/keep", "x");  // a directory with content stays
  EXPECT_NE(
      op.RecoverAccessLogs(base::Context::Background(), backup, host, m, logs, false).Message(),
      "");
  ovra::CloseEvents(**events);
}

// Checks the exact command lines for packing and unpacking an account. Both steps are called
// directly with one RestoreConfig, since the first determines the package path that the second
// uses.
TEST_F(RestoreDriverTest, AccountPackageToolsGetTheirArguments) {
  // pkgacct runs inside the backup: the static stand-in and its state are placed there.
  stdfs::create_directories(mount_ + "/usr/local/cpanel/scripts");
  stdfs::copy_file(TARVO_PANEL_STANDIN, mount_ + "/usr/local/cpanel/scripts/pkgacct");
  const std::string inside = mount_ + sandbox_.Dir();
  stdfs::create_directories(inside);
  ASSERT_EQ(::mount(sandbox_.Dir().c_str(), inside.c_str(), nullptr, MS_BIND, nullptr), 0);
  const std::string refusal =
      "Sorry, the home directory for this user ( /home/alice ) already exists";
  // The tool is answered under its full path and under its bare name.
  replies_["/usr/local/cpanel/scripts/pkgacct *"] = {{"stdout", "packed\n"}};
  replies_["pkgacct *"] = {{"stdout", "packed\n"}};
  // The reply sets no exit code, so the refusal has to be recognised from the output. The word
  // added after it shows that the whole line is reported and not just the known phrase.
  replies_["restorepkg *"] = {{"stdout", "restored\n" + refusal + " here\n"}};
  sandbox_.SetState({{"replies", replies_}});

  core::RecoveryArgs args;
  args.MountPoint = mount_;
  args.TmpPath = tmp_ / "host-tmp";
  RestoreConfig config;
  ASSERT_FALSE(NewConfig(args, config));
  auto events = ovra::NewEventLogger(fs_, "Velmora Quill Agent", &kOperationVersion, "CPANEL",
                                     "110", events_path_);
  ASSERT_TRUE(events.ok());
  RestoreOperation op(fs_, config, **events, databases_);
  const Account backup = BackupMeta().Accounts["1001"];
  AccountParams params;
  params.NewIP = "10.0.0.9";
  params.NewUsername = "carol";
  EXPECT_EQ(op.BackupAccount(backup, params, true).Message(), "");
  // The path is as seen from inside the backup, hence the mount point in front.
  EXPECT_TRUE(stdfs::is_directory(mount_ + config.AccountBackupPath));
  const auto calls = sandbox_.Journal();
  // `back()` on an empty journal would be undefined, so the test stops here first.
  ASSERT_FALSE(calls.empty());
  EXPECT_THAT(calls.back(), ElementsAre("pkgacct", "--skipdnszones", "--skipacctdb",
                                        "--skiphomedir", "alice", config.AccountBackupPath));

  // restorepkg skips making the account only when the account it restores into exists: under a
  // new name that is the new one, whoever holds the backup's name on the host.
  const std::string package = config.AccountBackupPath + "/cpmove-alice.tar.gz";
  // The cases cross the new name with the host's accounts. "--skipaccount" is expected when the
  // target exists: "alice" in the first case, "carol" in the last. In the third, alice exists but
  // the target is carol, so the option is absent.
  const struct {
    const char* name;
    const char* new_username;
    std::set<std::string> host_users;
    std::vector<std::string> want;
  } kCases[] = {
      {"same name, on the host",
       "",
       {"alice"},
       {"restorepkg", "--allow_reseller", "--disable=OldHomedirs", "--skipaccount", "--ip=10.0.0.9",
        package}},
      {"same name, new to the host",
       "",
       {"carol"},
       {"restorepkg", "--allow_reseller", "--disable=OldHomedirs", "--ip=10.0.0.9", package}},
      {"new name, the old one another account on the host",
       "carol",
       {"alice"},
       {"restorepkg", "--allow_reseller", "--disable=OldHomedirs", "--ip=10.0.0.9",
        "--newuser=carol", package}},
      {"new name, on the host",
       "carol",
       {"alice", "carol"},
       {"restorepkg", "--allow_reseller", "--disable=OldHomedirs", "--skipaccount", "--ip=10.0.0.9",
        "--newuser=carol", package}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    params.NewUsername = c.new_username;
    EXPECT_EQ(op.RestoreAccount(backup, params, c.host_users).Message(), refusal + " here");
    EXPECT_THAT(sandbox_.Journal().back(), ElementsAreArray(c.want));
  }
  ::umount2(inside.c_str(), MNT_DETACH);
  ovra::CloseEvents(**events);
}

// Uses no fixture: the host's ids are looked up by name, and root is taken to be 0 and 0 on the
// machine that runs the test.
TEST(UserGroupMapping, NoneWhenIdsMatch) {
  Account backup;
  backup.Id = "0";
  backup.Gid = 0;
  Account host;
  host.Name = "root";
  auto same = UserGroupMapping(backup, host);
  ASSERT_TRUE(same.ok()) << same.error().Message();
  EXPECT_FALSE(same->has_value());
  // One differing id is enough for a mapping, which then holds all four ids, the equal user ids
  // included.
  backup.Gid = 5;
  auto differs = UserGroupMapping(backup, host);
  ASSERT_TRUE(differs.ok());
  ASSERT_TRUE(differs->has_value());
  EXPECT_EQ((*differs)->Uid[0], 0);
  EXPECT_EQ((*differs)->Uid[1], 0);
  EXPECT_EQ((*differs)->Gid[0], 5);
  EXPECT_EQ((*differs)->Gid[1], 0);
}

}  // namespace
}  // namespace agent::cpanel
