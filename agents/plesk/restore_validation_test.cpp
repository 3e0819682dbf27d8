/*
 * Feeds restore requests written as JSON to the validation and selection functions and compares
 * the outcome with one fixed metadata document. A request nests customer id, webspace id and then
 * the wanted databases, domains, mailboxes and files; UnmarshalRestoreRequest turns it into the
 * Clients value that those functions take next to the metadata. The tables pair a request with its
 * expected message, names or files. The expected ids and names come from testing::RestoreMetadata,
 * so a change to that document changes the results here.
 */
#include "agents/plesk/restore_validation.h"

#include <gtest/gtest.h>

#include "agents/plesk/database_selection.h"
#include "agents/plesk/testing/restore_metadata.h"

namespace agent::plesk {
namespace {

// Lookups stay within the parent named in the request: database 6 and domain 10 exist, but under
// webspace 10, so asking for them under webspace 7 fails. Subdomain 12 is accepted as a domain key
// of its own. Customer 0 passes with ids that the metadata does not hold.
TEST(ValidateMetadata, ChecksEveryNamedObjectAgainstTheBackup) {
  const Metadata m = testing::RestoreMetadata();
  const struct {
    const char* request;
    const char* want;  // "" for no error
  } kCases[] = {
      {"null", ""},
      {"{}", ""},
      {R"({"5":null,"8":{}})", ""},
      {R"({"0":{"99":{"domains":{"99":{"mailboxes":[99]}}}}})", ""},
      {R"({"6":null})", "account 6 not found in metadata"},
      {R"({"5":{"8":{}}})", "validateWebSpace failed: webspace 8 not found in metadata"},
      {R"({"5":{"7":{"databases":[],"domains":{}}}})", ""},
      {R"({"5":{"7":{"databases":[3,4]}}})", ""},
      {R"({"5":{"7":{"databases":[6]}}})",
       "validateWebSpace failed: database 6 not found in metadata"},
      // Databases are checked before sites.
      {R"({"5":{"7":{"databases":[6],"domains":{"99":{}}}}})",
       "validateWebSpace failed: database 6 not found in metadata"},
      {R"({"5":{"7":{"domains":{"12":{}}}}})", ""},
      {R"({"5":{"7":{"domains":{"10":{}}}}})",
       "validateWebSpace failed: domain 10 not found in metadata"},
      // A mailbox of another site of the same webspace passes; one of no site of it fails.
      {R"({"5":{"7":{"domains":{"7":{"mailboxes":[21]}}}}})", ""},
      {R"({"5":{"7":{"domains":{"7":{"mailboxes":[20,30]}}}}})",
       "validateWebSpace failed: mailbox 30 not found in metadata"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.request);
    auto request = UnmarshalRestoreRequest(c.request);
    ASSERT_TRUE(request.ok()) << request.error().Message();
    // Success has an empty message, so one comparison covers accepted and refused requests.
    EXPECT_EQ(ValidateMetadata(m, request->Clients).Message(), c.want);
  }
}

TEST(ValidateMetadata, AWebspaceTheFreezeRecordedAsFailedIsRefused) {
  Metadata m = testing::RestoreMetadata();
  // at() throws on a missing key, so a changed fixture shows up here instead of a new, empty
  // webspace being marked.
  m.Customers.at("5").Webspaces.at("10").Failure = "user: unknown user gammaftp";
  for (const char* request : {R"({"5":{"10":{}}})", R"({"5":{"10":{"databases":[]}}})"}) {
    SCOPED_TRACE(request);
    auto parsed = UnmarshalRestoreRequest(request);
    ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
    EXPECT_EQ(
        ValidateMetadata(m, parsed->Clients).Message(),
        "validateWebSpace failed: webspace 10 was not backed up: user: unknown user gammaftp");
  }
  // The mark on webspace 10 does not spread to webspace 7 of the same customer.
  auto other = UnmarshalRestoreRequest(R"({"5":{"7":{}}})");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(ValidateMetadata(m, other->Clients).Message(), "");
}

TEST(AllDomains, SitesInIdOrderEachFollowedByItsSubdomains) {
  const Metadata m = testing::RestoreMetadata();
  std::vector<std::int64_t> ids;
  for (const DomainInfo* d : AllDomains(m.Customers.at("5").Webspaces.at("7"))) {
    ids.push_back(d->Id);
  }
  // Plain id order would be 7, 9, 12; subdomain 12 comes second because it follows its parent,
  // site 7.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{7, 12, 9}));
}

// Names come back sorted by name and not by id: gdb is 6, shop 4, wp1 3. An empty databases list
// still counts as restoring the whole webspace, but a domains object, even an empty one, does not,
// so webspace 10 adds no gdb in the row that names both. skip_databases wins over an explicit
// list.
TEST(CollectRequiredBackupDBs, NamesWhatEachRouteRestores) {
  const Metadata m = testing::RestoreMetadata();
  using Names = std::vector<std::string>;
  const struct {
    const char* request;
    Names want;
  } kCases[] = {
      {"null", {}},
      {"{}", {}},
      {R"({"0":{"0":{"domains":{"0":{"files":["/x"]}}}}})", {}},
      {R"({"5":null})", {"gdb", "shop", "wp1"}},
      {R"({"5":{}})", {"gdb", "shop", "wp1"}},
      // A webspace restored whole gets its databases too.
      {R"({"5":{"7":{}}})", {"shop", "wp1"}},
      {R"({"5":{"7":{"skip_databases":true}}})", {}},
      {R"({"5":{"7":{"databases":[]}}})", {"shop", "wp1"}},
      {R"({"5":{"7":{"databases":[3]},"10":{"domains":{}}}})", {"wp1"}},
      {R"({"5":{"7":{"databases":[3],"skip_databases":true}}})", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.request);
    auto request = UnmarshalRestoreRequest(c.request);
    ASSERT_TRUE(request.ok());
    EXPECT_EQ(CollectRequiredBackupDBs(request->Clients, m), c.want);
  }
  EXPECT_EQ(CollectAllCustomerDBs(m), (Names{"gdb", "shop", "wp1"}));
}

// What the run judges before its first change: the databases of every customer it restores (an
// empty request: all but the administrator) and the files asked for below each site's home.
TEST(GatherPreflightChecks, NamesTheDatabasesAndFilesOfWhatTheWalkRestores) {
  // Here null and {} differ: null gathers nothing, {} the databases of all customers. An empty
  // files list still yields the site's home with no paths, while a site asked only for mailboxes
  // yields no entry.
  const Metadata m = testing::RestoreMetadata();
  using Files = std::vector<std::pair<std::string, std::vector<std::string>>>;
  const struct {
    const char* request;
    std::vector<std::string> databases;
    Files files;
  } kCases[] = {
      {"null", {}, {}},
      {"{}", {"gdb", "shop", "wp1"}, {}},
      {R"({"5":{"10":{"databases":[]},"7":{"skip_databases":true}}})", {"gdb"}, {}},
      {R"({"5":{"7":{"domains":{"9":{"files":["httpdocs/a","b"]},"12":{"mailboxes":[]},)"
       R"("7":{"files":[]}}}}})",
       {},
       {{"/var/www/vhosts/alpha.test", {}}, {"/var/www/vhosts/beta.test", {"httpdocs/a", "b"}}}},
      // A site the walk cannot place is left to its step; customer 0 lists absolute paths.
      {R"({"8":{"11":{"domains":{"11":{"files":["x"]}}}},"0":{"0":{"domains":{"0":{"files":["/srv/a"]}}}}})",
       {},
       {{"", {"/srv/a"}}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.request);
    auto request = UnmarshalRestoreRequest(c.request);
    ASSERT_TRUE(request.ok()) << request.error().Message();
    const restoreenv::PreflightChecks checks = GatherPreflightChecks(m, request->Clients);
    EXPECT_EQ(checks.databases, c.databases);
    Files files;
    // Flattened to pairs so that the comparison also covers the order, here site 7 before site 9.
    for (const auto& f : checks.files) files.emplace_back(f.home, f.paths);
    EXPECT_EQ(files, c.files);
  }
}

}  // namespace
}  // namespace agent::plesk
