/*
 * Checks which steps a restore walk asks for, in what order and with which arguments, without a
 * database server or Plesk's tools. A JSON request goes through the real parser into RunWalk over
 * sample metadata; JournalSteps answers the calls and turns them into text lines, and the tests
 * compare those lines, the returned error and the event log. Path checks run against real files in
 * a temporary directory that plays the mounted backup. The journal and the started flag live in
 * the fixture's steps object, so a test that walks more than once has to clear or replace it. The
 * last three tests call the path helpers directly.
 */
#include "agents/plesk/restore_operation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agents/base/testing/temp_dir.h"
#include "agents/core/freeze/testing/event_summaries.h"
#include "agents/dbserver/server_start.h"
#include "agents/plesk/restore_validation.h"
#include "agents/plesk/testing/restore_metadata.h"

namespace agent::plesk {
namespace {

using Lines = std::vector<std::string>;

// The separator goes in once `out` holds text: {"a.txt","b/"} gives "a.txt,b/", and an empty list
// gives "", which the journal shows as "[]".
std::string Join(const std::vector<std::string>& items, const char* sep = ",") {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : sep) + i;
  return out;
}

// Journals every step the walk asks for, one line each; a step named in `fail_at` fails.
class JournalSteps final : public RestoreSteps {
 public:
  // A line is added before the step's result is decided, so a step failed through `fail_at` is
  // still the last line here.
  Lines journal;
  // Compared as a prefix of the journal line, so "copy" fails whichever copy comes first, whatever
  // its destination. Empty means that no step fails.
  std::string fail_at;
  // The count a successful mailbox step reports. With 0 the walk has no reason to recount the mail
  // usage, and no "mailUsage" line follows.
  std::size_t mailboxes_restored = 1;

  // The walk may ask for a start several times; the first request is journaled and later ones
  // succeed silently, so one "startDatabase" line stands for the whole life of this object.
  StepResult StartDatabase(const base::ContextPtr& ctx,
                           const dbserver::RequiredDatabases&) override {
    if (started_) return {ctx, {}};
    started_ = true;
    return {ctx, Note("startDatabase")};
  }
  base::Error BackupCustomer(const Customer& c, const std::string& archive) override {
    return Note("backupCustomer " + std::to_string(c.Id) + " " + Base(archive));
  }
  base::Error RestoreCustomer(const Customer& c, const std::string& archive) override {
    return Note("restoreCustomer " + std::to_string(c.Id) + " " + Base(archive));
  }
  base::Error BackupWebspaces(const std::string& archive, const Lines& names) override {
    return Note("backupWebspaces " + Base(archive) + " " + Join(names));
  }
  base::Error RestoreWebspaces(const std::string& archive) override {
    return Note("restoreWebspaces " + Base(archive));
  }
  base::Error BackupDomains(const std::string& archive, const std::string& webspace) override {
    return Note("backupDomains " + Base(archive) + " " + webspace);
  }
  base::Error RestoreDomain(const std::string& archive, const std::string& webspace,
                            const Lines& sites) override {
    return Note("restoreDomain " + Base(archive) + " " + webspace + " " + Join(sites));
  }
  base::Error RecalculateStatistics(const Lines& sites) override {
    return Note("statistics " + Join(sites));
  }
  // Leaves no journal line and returns no tables when the selection wants no databases, so a
  // missing "firstPass" line means the pass had nothing to do.
  FirstPassResult DatabasesFirstPass(const base::ContextPtr& ctx, const RestoreWebSpace& selection,
                                     const WebSpace& webspace,
                                     const dbserver::RequiredDatabases&) override {
    if (!selection.WantsDatabaseRecovery()) return {ctx, {}, {}};
    std::vector<std::string> ids;
    // An explicit list is journaled in the order received, so [4,3] gives "4,3"; without one the
    // word "all" takes its place.
    if (selection.HasExplicitDatabases()) {
      for (auto id : *selection.Databases) ids.push_back(std::to_string(id));
    } else {
      ids.push_back("all");
    }
    WebspaceTables tables;
    // One invented table per webspace, "alpha.test_db" for alpha.test, lets the "phaseTwo" line
    // show which webspaces' results the walk carried through to the end.
    tables[webspace.Name + "_db"].Source = webspace.Name;
    return {ctx, tables,
            Note("firstPass " + std::to_string(webspace.Id) + " " + Join(ids) +
                 (selection.DatabaseSuffix.empty() ? "" : " suffix=" + selection.DatabaseSuffix) +
                 (selection.RecoverDbUsers ? " users" : ""))};
  }
  // `ids` must hold a list, since it is dereferenced unconditionally. Whole sites arrive with an
  // empty list, journaled as "[]".
  MailboxesResult RecoverMailboxes(const std::optional<std::vector<std::int32_t>>& ids,
                                   const WebSpace&, std::int64_t domain_id,
                                   bool delete_emails) override {
    std::vector<std::string> list;
    for (auto id : *ids) list.push_back(std::to_string(id));
    base::Error err = Note("mailboxes " + std::to_string(domain_id) + " [" + Join(list) + "]" +
                           (delete_emails ? " delete" : ""));
    // A failed step reports zero mailboxes, whatever `mailboxes_restored` says.
    return {err ? 0 : mailboxes_restored, err};
  }
  // Walk() fills this in before each run, so replacing the whole steps object does not lose it.
  std::string mount_point;
  // The destination, the include list and whether files the backup lacks go.
  base::Error CopyFiles(const base::ContextPtr&, const fscopy::Parameters& p) override {
    // A file has to come from the same path below the mount point as it goes to: for "/srv/data/"
    // the source must be the mount point followed by "/srv/data/". A mismatch fails without a
    // journal line, so the test sees both an error and a missing copy.
    if (p.Source != mount_point + p.Destination) return base::NewError("source " + p.Source);
    // Merge keeps files that the backup lacks, so its absence is what the journal calls " delete".
    return Note("copy " + p.Destination + " [" + Join(p.Include) + "]" +
                (p.Merge ? "" : " delete"));
  }
  base::Error UpdateMailUsage() override { return Note("mailUsage"); }
  base::Error CloseBackup() override { return Note("closeBackup"); }
  base::Error PhaseTwo(const base::ContextPtr& ctx, const dbserver::TablesToCopy& tables) override {
    // Keys come out in the map's order, not the order of the walk. Webspace ids are compared as
    // text there, which puts "10:gamma.test_db" before "7:alpha.test_db" although webspace 7 is
    // walked first.
    std::vector<std::string> keys;
    for (const auto& [ws, dbs] : tables) {
      for (const auto& [db, t] : dbs) keys.push_back(ws + ":" + db);
    }
    (void)ctx;
    // With no tables the line is "phaseTwo " with its trailing space, and the expected journals
    // must include that space.
    return Note("phaseTwo " + Join(keys));
  }

 private:
  // Drops the directory, so the expected lines name the archive alone and do not depend on
  // AccountBackupPath.
  static std::string Base(const std::string& path) {
    return std::filesystem::path(path).filename().string();
  }
  base::Error Note(std::string line) {
    // Must be worked out before the line is moved into the journal; afterwards `line` no longer
    // has a dependable content to compare.
    const bool fail = !fail_at.empty() && line.starts_with(fail_at);
    journal.push_back(std::move(line));
    return fail ? base::NewError(fail_at + " failed") : base::Error();
  }
  bool started_ = false;
};

// Drives RunWalk rather than Restore, so reading the metadata and checking the request against it
// are not part of these tests. `metadata_` is a copy per test that a test may alter before it
// walks.
class RestoreWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    auto events =
        ovra::NewEventLogger(fs_, "Velmora Brisk Agent", &version_, "PLESK", "18.0", events_path());
    ASSERT_TRUE(events.ok()) << events.error().Message();
    events_ = std::move(*events);
    config_.MountPoint = tmp_.path() + "/backup";
    config_.AccountBackupPath = "/tmp/Velmora/Shared/r1/accounts";
    // Paths listed in a request are looked up below the mount point, so they need real files.
    // "/srv/data/b/c.txt" also makes "b" a directory, which is why the copy step later names it
    // "b/".
    for (const char* f : {"/etc/hosts", "/srv/data/a.txt", "/srv/data/b/c.txt",
                          "/var/www/vhosts/beta.test/httpdocs/index.php"}) {
      std::filesystem::create_directories(
          std::filesystem::path(config_.MountPoint + f).parent_path());
      std::ofstream(config_.MountPoint + f) << "x";
    }
  }
  std::string events_path() const { return tmp_.path() + "/events.log"; }

  // Runs the walk over `request`; the error text ("" for none).
  std::string Walk(const std::string& request) {
    auto params = UnmarshalRestoreRequest(request);
    EXPECT_TRUE(params.ok()) << params.error().Message();
    config_.parameters = *params;
    steps_.mount_point = config_.MountPoint;
    // A new operation per call starts with no mail recount pending and no required databases,
    // while `steps_` and the event log carry over from an earlier call in the same test.
    RestoreOperation op(fs_, config_, *events_, steps_);
    return op.RunWalk(base::Context::Background(), metadata_).Message();
  }
  Lines Events() const { return core::testing::EventSummaries(events_path()); }

  // Members are destroyed in reverse order, so the event logger goes before the version info, the
  // temporary directory and the file system it was created with. Keep `events_` below them.
  base::OsFileSystem fs_;
  base::testing::TempDir tmp_;
  ovra::VersionInfo version_{"1.0", "1", "", "", ""};
  std::unique_ptr<ovra::EventLogger> events_;
  RestoreConfig config_;
  Metadata metadata_ = testing::RestoreMetadata();
  JournalSteps steps_;
};

// Closing the backup and phase two belong to the end of a successful run, even one with no
// customer to walk.
TEST_F(RestoreWalk, NothingToRestore) {
  EXPECT_EQ(Walk("null"), "");
  EXPECT_EQ(steps_.journal, (Lines{"closeBackup", "phaseTwo "}));
}

TEST_F(RestoreWalk, PlainFilesOfClientZeroStartNoServerAndNoTool) {
  EXPECT_EQ(Walk(R"({"0":{"0":{"domains":{"0":{"files":["/srv/data/a.txt","/srv/data/b"]}}}}})"),
            "");
  // The listed paths are absolute, and the copy is made from their common parent:
  // "/srv/data/a.txt" and "/srv/data/b" become destination "/srv/data/" with the includes "a.txt"
  // and "b/".
  EXPECT_EQ(steps_.journal, (Lines{"copy /srv/data/ [a.txt,b/]", "closeBackup", "phaseTwo "}));
  EXPECT_EQ(Events(), (Lines{"restore_files started", "restore_files completed"}));
}

// For client 0 a missing or empty selection means nothing, whereas for a real customer null or {}
// means everything.
TEST_F(RestoreWalk, ClientZeroWithoutFilesCopiesNothing) {
  for (const char* request : {R"({"0":null})", R"({"0":{"0":{"domains":{"0":{"files":[]}}}}})",
                              R"({"0":{"0":{"domains":{}}}})"}) {
    SCOPED_TRACE(request);
    steps_.journal.clear();
    EXPECT_EQ(Walk(request), "");
    EXPECT_EQ(steps_.journal, (Lines{"closeBackup", "phaseTwo "}));
  }
}

TEST_F(RestoreWalk, ClientZeroPathMissingInTheBackupFails) {
  const std::string err = Walk(R"({"0":{"0":{"domains":{"0":{"files":["/srv/nope"]}}}}})");
  EXPECT_TRUE(err.starts_with("recoverCustomer failed: ")) << err;
  // The path is checked before the copy step is asked for, and the failure also skips closeBackup
  // and phaseTwo.
  EXPECT_EQ(steps_.journal, Lines{});
}

// Pins the order inside a customer: Plesk's archive recreates the objects first, then webspaces 7
// and 10 get their databases, and their sites get mail before files. Subdomain 12 follows its
// parent site 7 and precedes site 9. The statistics step comes once, after the content of both
// webspaces, and names the four sites together.
TEST_F(RestoreWalk, WholeCustomerGoesThroughTheCustomerArchiveThenAllContent) {
  EXPECT_EQ(Walk(R"({"5":null})"), "");
  EXPECT_EQ(steps_.journal, (Lines{
                                "startDatabase",
                                "backupCustomer 5 client_5.tar",
                                "restoreCustomer 5 client_5.tar",
                                "firstPass 7 all",
                                "mailboxes 7 []",
                                "copy /var/www/vhosts/alpha.test/ []",
                                "mailboxes 12 []",
                                "copy /var/www/vhosts/alpha.test/blog/ []",
                                "mailboxes 9 []",
                                "copy /var/www/vhosts/beta.test/ []",
                                "firstPass 10 all",
                                "mailboxes 10 []",
                                "copy /var/www/vhosts/gamma.test/ []",
                                "statistics alpha.test,blog.alpha.test,beta.test,gamma.test",
                                "mailUsage",
                                "closeBackup",
                                "phaseTwo 10:gamma.test_db,7:alpha.test_db",
                            }));
  EXPECT_EQ(Events().front(), "restore_account started");
  EXPECT_EQ(Events().back(), "restore_account completed");
}

TEST_F(RestoreWalk, EmptyRequestRestoresEveryCustomerButTheAdministrator) {
  EXPECT_EQ(Walk("{}"), "recoverCustomer failed: no home path to restore the files into");
  // Customer 5 whole, then reseller 8 whose only site has no home path: its file step fails.
  EXPECT_EQ(steps_.journal.at(1), "backupCustomer 5 client_5.tar");
  // Three lines follow reseller 8's backup, the last being the mailboxes of site 11. The server
  // start is not among them, as it was journaled once at index 0, before customer 5.
  EXPECT_EQ(steps_.journal.at(steps_.journal.size() - 4), "backupCustomer 8 reseller_8.tar");
  EXPECT_EQ(steps_.journal.back(), "mailboxes 11 []");
  EXPECT_EQ(Events().back(), "restore_account failed 5002001002");
}

TEST_F(RestoreWalk, WebspaceWithOnlyDatabasesRestoresThoseAndNothingElse) {
  EXPECT_EQ(Walk(R"({"5":{"7":{"databases":[4,3],"database_suffix":"_old",)"
                 R"("recover_database_users":true}}})"),
            "");
  // No "startDatabase" line: on this route the walk itself asks for no start and goes straight to
  // the first pass. The ids keep the request's order, 4 before 3.
  EXPECT_EQ(steps_.journal, (Lines{"firstPass 7 4,3 suffix=_old users", "closeBackup",
                                   "phaseTwo 7:alpha.test_db"}));
  steps_.journal.clear();
  // skip_databases wins over an explicit list, so phase two receives no tables.
  EXPECT_EQ(Walk(R"({"5":{"7":{"databases":[3],"skip_databases":true}}})"), "");
  EXPECT_EQ(steps_.journal, (Lines{"closeBackup", "phaseTwo "}));
}

// Site files are given relative to the site's home, unlike the absolute paths of client 0. Neither
// mail nor databases are involved, so there is no recount and no server start.
TEST_F(RestoreWalk, DomainWithOnlyFilesCopiesThemAndStartsNothing) {
  EXPECT_EQ(Walk(R"({"5":{"7":{"domains":{"9":{"files":["httpdocs/index.php"],)"
                 R"("delete_files":true}}}}})"),
            "");
  EXPECT_EQ(steps_.journal, (Lines{"copy /var/www/vhosts/beta.test/ [httpdocs/index.php] delete",
                                   "closeBackup", "phaseTwo "}));
}

TEST_F(RestoreWalk, DomainFilePathMissingInTheBackupFails) {
  // One missing path rejects the whole list: index.php exists in the backup but is not copied
  // either, and the error names both paths.
  EXPECT_EQ(
      Walk(R"({"5":{"7":{"domains":{"9":{"files":["httpdocs/index.php","httpdocs/gone"]}}}}})"),
      "recoverCustomer failed: files [httpdocs/index.php httpdocs/gone] below "
      "\"" +
          config_.MountPoint + "/var/www/vhosts/beta.test\": file validation failed");
  EXPECT_EQ(steps_.journal, Lines{});
  // The started event is written before the paths are checked, so a rejected list still leaves a
  // started and failed pair.
  EXPECT_EQ(Events(), (Lines{"restore_files started", "restore_files failed 5002001005"}));
}

TEST_F(RestoreWalk, AWholeSiteRestoresItsOwnDocumentRootNotTheSubscriptionHome) {
  // As the freeze records them: every site of the subscription has the subscription's home.
  WebSpace& alpha = metadata_.Customers.at("5").Webspaces.at("7");
  // References into `metadata_`, so the changes below, and those made in the loop, are what the
  // next Walk() sees.
  Domain& main = alpha.Domains.at("7");
  main.DocumentRoot = "/var/www/vhosts/alpha.test/httpdocs";
  main.Subdomains.at("12").HomePath = "/var/www/vhosts/alpha.test";
  main.Subdomains.at("12").DocumentRoot = "/var/www/vhosts/alpha.test/blog";
  EXPECT_EQ(Walk(R"({"5":{"7":{"domains":{"12":{"delete_files":true}}}}})"), "");
  EXPECT_EQ(steps_.journal, (Lines{
                                "startDatabase",
                                "backupDomains domains_7.tar alpha.test",
                                "restoreDomain domains_7.tar alpha.test blog.alpha.test",
                                "mailboxes 12 []",
                                "copy /var/www/vhosts/alpha.test/blog/ [] delete",
                                "mailUsage",
                                "closeBackup",
                                "phaseTwo ",
                            }));

  // A document root from the backup that would reach elsewhere is refused.
  for (const char* root :
       {"/var/www/vhosts/alpha.test/../../../etc", "/", "relative/blog", "/var/www/./x"}) {
    SCOPED_TRACE(root);
    // Clearing the journal would not be enough here. The first walk has set the started flag, and
    // without a new object the expected "startDatabase" line would not appear again.
    steps_ = JournalSteps();
    main.Subdomains.at("12").DocumentRoot = root;
    EXPECT_EQ(Walk(R"({"5":{"7":{"domains":{"12":{}}}}})"),
              std::string("recoverCustomer failed: document root '") + root +
                  "' of domain 12 is not a clean absolute path below /");
    // The root is refused after the server start but before backupDomains, so no site has been
    // handed to Plesk's tools yet.
    EXPECT_EQ(steps_.journal, (Lines{"startDatabase"}));
  }
}

TEST_F(RestoreWalk, DomainWithOnlyMailboxesRecountsMailUsage) {
  // An empty mailbox list is still a mailbox request and reaches the step as "[]"; it is not
  // treated as a missing one.
  EXPECT_EQ(Walk(R"({"5":{"7":{"domains":{"7":{"mailboxes":[],"delete_emails":true}}}}})"), "");
  EXPECT_EQ(steps_.journal,
            (Lines{"mailboxes 7 [] delete", "mailUsage", "closeBackup", "phaseTwo "}));
  steps_.journal.clear();
  // The step succeeds but brings nothing back, and the recount depends on that number rather than
  // on the step having run.
  steps_.mailboxes_restored = 0;
  EXPECT_EQ(Walk(R"({"5":{"7":{"domains":{"7":{"mailboxes":[20]}}}}})"), "");
  EXPECT_EQ(steps_.journal, (Lines{"mailboxes 7 [20]", "closeBackup", "phaseTwo "}));
}

TEST_F(RestoreWalk, WholeSiteThroughTheDomainsArchiveThenItsMailAndFiles) {
  EXPECT_EQ(Walk(R"({"5":{"7":{"domains":{"12":{"delete_files":true},"9":{}}}}})"), "");
  // Sites are handled by ascending id, 9 before 12, although the request names 12 first. Unlike
  // the whole-customer route, both sites' mail comes before either site's files. The delete flag
  // stays with site 12, and no databases are restored, so phase two is empty.
  EXPECT_EQ(steps_.journal, (Lines{
                                "startDatabase",
                                "backupDomains domains_7.tar alpha.test",
                                "restoreDomain domains_7.tar alpha.test beta.test,blog.alpha.test",
                                "mailboxes 9 []",
                                "mailboxes 12 []",
                                "copy /var/www/vhosts/beta.test/ []",
                                "copy /var/www/vhosts/alpha.test/blog/ [] delete",
                                "mailUsage",
                                "closeBackup",
                                "phaseTwo ",
                            }));
  EXPECT_EQ(Events().front(), "restore_domains started");
}

TEST_F(RestoreWalk, WholeWebspacesThroughTheWebspaceArchive) {
  EXPECT_EQ(Walk(R"({"5":{"10":{},"7":{"databases":[3]}}})"), "");
  // Webspace 7, restored in part, is dealt with before webspace 10 goes through the archive. Its
  // first pass therefore precedes "startDatabase", and the tables of both routes still meet in
  // phase two.
  EXPECT_EQ(steps_.journal, (Lines{
                                "firstPass 7 3",
                                "startDatabase",
                                "backupWebspaces webspaceofclient_5.tar gamma.test",
                                "restoreWebspaces webspaceofclient_5.tar",
                                "firstPass 10 all",
                                "mailboxes 10 []",
                                "copy /var/www/vhosts/gamma.test/ []",
                                "mailUsage",
                                "closeBackup",
                                "phaseTwo 10:gamma.test_db,7:alpha.test_db",
                            }));
}

// An empty object selects the webspaces, both in one archive, and not the customer itself; null
// would take the customer archive instead.
TEST_F(RestoreWalk, EveryWebspaceOfACustomerWhole) {
  EXPECT_EQ(Walk(R"({"5":{}})"), "");
  EXPECT_EQ(steps_.journal.at(1), "backupWebspaces webspaceofclient_5.tar alpha.test,gamma.test");
}

// The prefix depends on the route: a failing webspace restore gains "recoverWebspace failed" when
// the request names the webspace, but not when {} selects them. A failed mail recount comes back
// without a prefix. In the last case the missing home path ends the run before the copy step that
// `fail_at` names.
TEST_F(RestoreWalk, FailuresEndTheRunWithTheStepsWrapping) {
  const struct {
    const char* request;
    const char* fail_at;
    const char* want;
  } kCases[] = {
      {R"({"5":{"10":{}}})", "restoreWebspaces",
       "recoverCustomer failed: recoverWebspace failed: restoreWebspaces failed"},
      {R"({"5":{}})", "restoreWebspaces", "recoverCustomer failed: restoreWebspaces failed"},
      {R"({"5":null})", "backupCustomer", "recoverCustomer failed: backupCustomer failed"},
      {R"({"5":{"7":{"databases":[]}}})", "firstPass", "recoverCustomer failed: firstPass failed"},
      {R"({"5":{"7":{"databases":[]}}})", "phaseTwo",
       "recoverDatabasePhaseTwo failed: phaseTwo failed"},
      {R"({"5":{"7":{"domains":{"7":{"mailboxes":[]}}}}})", "mailUsage", "mailUsage failed"},
      {R"({"8":{"11":{"domains":{"11":{"files":[]}}}}})", "copy",
       "recoverCustomer failed: no home path to restore the files into"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.request);
    // A new object drops the started flag and journal of the case before, so the cases do not
    // depend on their order.
    steps_ = JournalSteps();
    steps_.fail_at = c.fail_at;
    EXPECT_EQ(Walk(c.request), c.want);
  }
}

// A site the walk would copy with no place to copy to ends the run before its first change,
// with the words of the step; whatever copies nothing of such a site passes.
TEST(CheckSiteRoots, RefusesWhatTheWalkCouldNotCopy) {
  // Site 11 of reseller 8 has no home path, while the sites of customer 5 have one. Requests for
  // databases or mailboxes alone therefore pass for the reseller, and those that would copy files
  // do not.
  Metadata m = testing::RestoreMetadata();
  const struct {
    const char* request;
    const char* want;
  } kCases[] = {
      {"{}", "no home path to restore the files into"},  // the reseller's site, whole
      {R"({"5":null,"8":{"11":{"databases":[]}}})", ""},
      {R"({"8":null})", "no home path to restore the files into"},
      {R"({"8":{}})", "no home path to restore the files into"},
      {R"({"8":{"11":{}}})", "no home path to restore the files into"},
      {R"({"8":{"11":{"domains":{}}}})", "no home path to restore the files into"},
      {R"({"8":{"11":{"domains":{"11":{"files":[]}}}}})", "no home path to restore the files into"},
      {R"({"8":{"11":{"domains":{"11":{"mailboxes":[]}}}}})", ""},
      {R"({"5":{"7":{"domains":{"7":{},"9":{"files":[]}}}}})", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.request);
    auto request = UnmarshalRestoreRequest(c.request);
    ASSERT_TRUE(request.ok()) << request.error().Message();
    // The request is first expanded into the clients the walk would visit, which is how "{}" comes
    // to include the reseller.
    EXPECT_EQ(CheckSiteRoots(m, ClientsToRestore(*request->Clients, m)).Message(), c.want);
  }
  // Site 9 is not named in the request below; the empty "domains" object selects the webspace's
  // sites whole, so its root is checked as well.
  m.Customers.at("5").Webspaces.at("7").Domains.at("9").DocumentRoot = "/var/www/../etc";
  EXPECT_EQ(
      CheckSiteRoots(m, ClientsToRestore(
                            *UnmarshalRestoreRequest(R"({"5":{"7":{"domains":{}}}})")->Clients, m))
          .Message(),
      "document root '/var/www/../etc' of domain 9 is not a clean absolute path below /");
}

TEST(ResolveFullSites, DropsUnknownIdsAndTakesTheEntrysFlags) {
  const Metadata m = testing::RestoreMetadata();
  const WebSpace& w = m.Customers.at("5").Webspaces.at("7");
  auto selection =
      UnmarshalRestoreRequest(R"({"5":{"7":{"domains":{"9":{"delete_emails":true}}}}})");
  ASSERT_TRUE(selection.ok());
  // These are positions in the parsed lists, not ids: customer 5 and webspace 7 are the first
  // entries of theirs.
  const auto& domains = *selection->Clients->at(0).WebSpaces->at(0).Domains;
  // 99 exists nowhere and is dropped without an error. 12 is a subdomain nested under site 7 and
  // is still found; having no entry in the selection, it gets both delete flags false.
  auto resolved = ResolveFullSites(w, {9, 99, 12}, domains);
  ASSERT_TRUE(resolved.ok()) << resolved.error().Message();
  const std::vector<FullSite>& sites = *resolved;
  ASSERT_EQ(sites.size(), 2u);
  EXPECT_EQ(sites[0].name, "beta.test");
  EXPECT_TRUE(sites[0].delete_emails);
  EXPECT_FALSE(sites[0].delete_files);
  EXPECT_EQ(sites[1].files_root, "/var/www/vhosts/alpha.test/blog");
  EXPECT_FALSE(sites[1].delete_emails);
}

TEST(GetClientHomeDirectories, OneEntryPerSiteEntryEmptyWhenUnknown) {
  const Metadata m = testing::RestoreMetadata();
  auto request = UnmarshalRestoreRequest(
      R"({"0":{"0":{"domains":{"0":{}}}},"5":{"7":{"domains":{"12":{},"9":{}}},"10":null}})");
  ASSERT_TRUE(request.ok());
  // Three site entries give three results: "" for site 0 of client 0, then sites 9 and 12 in the
  // parsed, ascending order rather than as typed. Webspace 10 is null, has no site entries and
  // adds nothing.
  EXPECT_EQ(GetClientHomeDirectories(*request->Clients, m),
            (Lines{"", "/var/www/vhosts/beta.test", "/var/www/vhosts/alpha.test/blog"}));
}

}  // namespace
}  // namespace agent::plesk
