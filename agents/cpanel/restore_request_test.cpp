/*
 * Checks decoding, validation and database collection for restore requests, and the reading of
 * backup metadata. Most tests are tables of JSON texts: each text is decoded first, and the result
 * is compared directly or handed on to the next step, so a validation case must be a request that
 * decodes. The validation and collection tests share one metadata fixture with two accounts and
 * one unmapped database. File checks run against a real temporary directory that stands in for the
 * mounted backup.
 */
#include "agents/cpanel/restore_request.h"

#include <gtest/gtest.h>

#include "agents/base/testing/temp_dir.h"

namespace agent::cpanel {
namespace {

using List = OptionalList;

// Only a missing key leaves the list unset. Null and [] both give a set, empty list, and
// AnyListSet must follow that difference, because an entry without any set list selects the whole
// account.
TEST(UnmarshalRestoreRequest, ListsAreAbsentNullEmptyOrFilled) {
  const struct {
    const char* json;
    List want;
  } kCases[] = {
      {R"({"1001":{}})", std::nullopt},
      {R"({"1001":{"domains":null}})", List(std::vector<std::string>{})},
      {R"({"1001":{"domains":[]}})", List(std::vector<std::string>{})},
      {R"({"1001":{"domains":["a.test","b.test"]}})", List({"a.test", "b.test"})},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.json);
    auto r = UnmarshalRestoreRequest(c.json);
    // An ASSERT, since the lines below reach into the result, which holds no request after an
    // error.
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->at("1001").Domains, c.want);
    EXPECT_EQ(r->at("1001").AnyListSet(), c.want.has_value());
  }
}

// Sets every flag and string in one entry, using the "recover_users" spelling. The "0" entry
// beside it shows that null also gives an empty list for "files", whose decoding goes on through
// the path checks.
TEST(UnmarshalRestoreRequest, FlagsAndStrings) {
  auto r = UnmarshalRestoreRequest(
      R"({"0":{"files":null},"1001":{"delete_emails":true,"delete_files":true,)"
      R"("skip_databases":true,"skip_home_dir":true,"recover_users":true,"new_ip":"10.0.0.2",)"
      R"("new_username":"bob","database_suffix":"_old","files":["public_html"]}})");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const AccountParams& p = r->at("1001");
  EXPECT_TRUE(p.DeleteEmails && p.DeleteFiles && p.SkipAccountDBs && p.SkipHomeDir &&
              p.RecoverDbUsers);
  EXPECT_EQ(p.NewIP, "10.0.0.2");
  EXPECT_EQ(p.NewUsername, "bob");
  EXPECT_EQ(p.DatabaseSuffix, "_old");
  EXPECT_EQ(p.Files, List({"public_html"}));
  EXPECT_EQ(r->at("0").Files, List(std::vector<std::string>{}));
}

// Compares whole messages, so a change of wording fails here. Some cases also pin the order of the
// checks: 1E400 is refused for its range before anyone asks whether the document is an object, and
// the out-of-range number under "skip_account_dbs" is reported although that key is unknown too.
// The last case shows that paths are compared in a normalized form: "./public_html/" repeats
// "public_html", and the message quotes the later spelling.
TEST(UnmarshalRestoreRequest, RefusesBadInputWithTheExactError) {
  const struct {
    const char* json;
    const char* error;
  } kCases[] = {
      {R"({"1":{"Files":[]}})", "wrong format of account parameters received: Files"},
      {R"({"1":{"delete_files":"yes"}})", R"(wrong format of the 'delete_files' received: "yes")"},
      {R"({"1":{"domains":"a.test"}})", R"(wrong format of the 'domains' received: "a.test")"},
      {R"({"1":{"domains":[1]}})", "wrong format of the 'domains' received: [1]"},
      {R"({"1":{"new_ip":5}})", "wrong format of the 'new_ip' received: 5"},
      {R"({"1":{"files":[""]}})", R"(wrong format of the 'files' received: "")"},
      {R"({"1":{"files":["a/../../etc"]}})",
       R"(wrong format of the 'files' received: "a/../../etc")"},
      {R"({"1":{"files":["ok","*.php"]}})", R"(wrong format of the 'files' received: "*.php")"},
      {R"({"1":{"files":["a?"]}})", R"(wrong format of the 'files' received: "a?")"},
      {R"({"1":{"database_suffix":"x`; DROP"}})",
       R"(wrong format of the 'database_suffix' received: "x`; DROP")"},
      {R"({"1":{"database_suffix":"a-b"}})",
       R"(wrong format of the 'database_suffix' received: "a-b")"},
      {R"({"1":[]})",
       "json: cannot unmarshal array into Go value of type map[string]json.RawMessage"},
      {R"([])",
       "json: cannot unmarshal array into Go value of type map[string]cpanel.AccountParams"},
      {"1E400", "number 1E400 is out of range"},
      {R"({"1":{"domains":["a.test"],"skip_account_dbs":-1e999}})",
       "number -1e999 at 1.skip_account_dbs is out of range"},
      // A name twice would be restored twice, the second time over the first one's work.
      {R"({"1001":{"databases":["web1_wp","web1_blog","web1_wp"]}})",
       R"(wrong format of the 'databases' received: "web1_wp" is given twice)"},
      {R"({"1":{"mailboxes":["a@b.test","a@b.test"]}})",
       R"(wrong format of the 'mailboxes' received: "a@b.test" is given twice)"},
      {R"({"1":{"domains":["a.test","a.test"]}})",
       R"(wrong format of the 'domains' received: "a.test" is given twice)"},
      {R"({"1":{"files":["public_html","./public_html/"]}})",
       R"(wrong format of the 'files' received: "./public_html/" is given twice)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.json);
    auto r = UnmarshalRestoreRequest(c.json);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // A request nested 50,000 levels deep is refused before anything walks it.
  const std::string deep =
      R"({"1":{"files":)" + std::string(50'000, '[') + std::string(50'000, ']') + "}}";
  // The brackets are balanced, so the depth limit is the only reason to refuse this text.
  auto nested = UnmarshalRestoreRequest(deep);
  ASSERT_FALSE(nested.ok());
  EXPECT_EQ(nested.error().Message(), "invalid JSON: nested deeper than 100 levels");
  // A repeated account key is an error of the parser, so neither of the two entries silently
  // replaces the other.
  auto twice = UnmarshalRestoreRequest(R"({"1":{"files":["a"]},"1":{"files":["b"]}})");
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().Message(), R"(invalid JSON: duplicate key "1")");

  auto bad = UnmarshalRestoreRequest("{not json");
  ASSERT_FALSE(bad.ok());
  // Only the prefix is pinned; the rest depends on how the parser words its complaint.
  EXPECT_TRUE(bad.error().Message().starts_with("invalid JSON: ")) << bad.error().Message();
}

// Plain byte order would give "0", "10000", "1001", "999", so these keys tell numeric order from
// text order.
TEST(RestoreRequest, EntriesRunInAscendingNumericKeyOrder) {
  auto r = UnmarshalRestoreRequest(R"({"1001":{},"0":{},"999":{},"10000":{}})");
  ASSERT_TRUE(r.ok());
  std::vector<std::string> keys;
  for (const auto& [k, v] : *r) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"0", "999", "1001", "10000"}));
}

// The names are chosen so that a lookup in the wrong place shows up. "addon.test" is only an addon
// domain, "bob_wp" belongs only to the second account, and "shared" belongs to none. The databases
// of alice are listed out of alphabetical order, which lets the collection test see the sorting.
Meta TwoAccountMeta() {
  Meta m;
  Account& a = m.Accounts["1001"];
  a.Name = "alice";
  a.Id = "1001";
  a.HomeDir = "/home/alice";
  a.Domain = "alice.test";
  a.SubDomains = {"blog.alice.test"};
  a.AddonDomains = {"addon.test"};
  a.Filters = {{"info@alice.test", "/home/alice/etc/alice.test/info/filter.cache"}};
  a.Emails = {{"info", "info@alice.test", 0}};
  a.DBs = {{"mysql", "alice_shop"}, {"mysql", "alice_blog"}};
  Account& b = m.Accounts["1002"];
  b.Name = "bob";
  b.HomeDir = "/home/bob";
  b.DBs = {{"mysql", "bob_wp"}};
  m.UnmappedDBs = {{"mysql", "shared"}};
  return m;
}

// The first case passes: an empty database list has no names to check, and the addon domain is
// valid as a domain. The same addon domain is refused as a forwarder, and "bob_wp" is refused for
// alice although the backup has it under another account. An empty mailbox list is already too
// much for the unmapped entry.
TEST(ValidateParameters, RefusesWhatTheBackupLacks) {
  base::testing::TempDir mount;
  base::OsFileSystem fs;
  const Meta meta = TwoAccountMeta();
  const struct {
    const char* json;
    const char* error;  // "" for none
  } kCases[] = {
      {R"({"1001":{"databases":[],"domains":["addon.test"],"mailboxes":["info@alice.test"]}})", ""},
      {R"({"7":{}})", "7 not found in meta"},
      {R"({"1001":{"filters":["x@alice.test"]}})",
       "x@alice.test filter not found in account alice"},
      {R"({"1001":{"forwarders":["addon.test"]}})",
       "addon.test forwarder not found in account alice"},
      {R"({"1001":{"domains":["other.test"]}})", "other.test domain not found in account alice"},
      {R"({"1001":{"mailboxes":["x@alice.test"]}})",
       "x@alice.test mailbox not found in account alice"},
      {R"({"1001":{"databases":["bob_wp"]}})", "bob_wp database not found in account"},
      {R"({"0":{"mailboxes":[]}})",
       "unmapped recovery request can only contain databases or files"},
      {R"({"0":{"databases":["nope"]}})", "nope database not found in account"},
      {R"({"0":{"files":["relative"]}})", "for unmapped recovery file path must be absolute"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.json);
    auto r = UnmarshalRestoreRequest(c.json);
    // Every request here must decode, so that the error compared below can only come from
    // validation; "relative", for example, is an acceptable path until the "0" entry is validated.
    ASSERT_TRUE(r.ok()) << r.error().Message();
    base::Error err = ValidateParameters(fs, mount.path(), *r, meta);
    EXPECT_EQ(err.Message(), c.error);
  }
  // With no unmapped databases at all, the message is about the empty metadata and not about
  // "shared", because that check comes before the lookup of names.
  Meta no_unmapped = meta;
  no_unmapped.UnmappedDBs.clear();
  auto r = UnmarshalRestoreRequest(R"({"0":{"databases":["shared"]}})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(ValidateParameters(fs, mount.path(), *r, no_unmapped).Message(),
            "account has no databases");
  // A file the backup lacks: the refusal names what was asked and where it was looked for.
  auto files = UnmarshalRestoreRequest(R"({"1001":{"files":["gone.txt"]}})");
  ASSERT_TRUE(files.ok());
  // The directory in the message is the mount point joined with the account's home, and the path
  // appears as requested, followed by the underlying error.
  EXPECT_EQ(ValidateParameters(fs, mount.path(), *files, meta).Message(),
            "files [gone.txt] below \"" + mount.path() + "/home/alice\": file validation failed");
}

// Only the file is written, so "public_html" exists as its parent directory. The directory gets
// the "/" and the file keeps its path.
TEST(ValidateParameters, RequestedDirectoriesGetATrailingSlash) {
  base::testing::TempDir mount;
  ASSERT_TRUE(mount.Write("home/alice/public_html/index.html", "x"));
  base::OsFileSystem fs;
  auto r =
      UnmarshalRestoreRequest(R"({"1001":{"files":["public_html","public_html/index.html"]}})");
  ASSERT_TRUE(r.ok());
  // Validation changes `r` itself, which is why the lists are read from it again afterwards.
  ASSERT_EQ(ValidateParameters(fs, mount.path(), *r, TwoAccountMeta()).Message(), "");
  EXPECT_EQ(r->at("1001").Files, List({"public_html/", "public_html/index.html"}));
}

// An entry without lists needs all databases of its account, but {"files":[]} needs none, as it
// selects only files. An empty database list means all of them, named ones narrow the choice, and
// the skip flag overrides both. For "0" an empty entry needs nothing; its databases have to be
// asked for.
TEST(CollectRequiredBackupDBs, FollowsTheSelection) {
  const Meta meta = TwoAccountMeta();
  const struct {
    const char* json;
    std::vector<std::string> want;
  } kCases[] = {
      {R"({"1001":{}})", {"alice_blog", "alice_shop"}},
      {R"({"1001":{"files":[]}})", {}},
      {R"({"1001":{"databases":[]}})", {"alice_blog", "alice_shop"}},
      {R"({"1001":{"databases":["alice_shop"],"skip_databases":true}})", {}},
      {R"({"1001":{"databases":["alice_shop"]},"1002":{}})", {"alice_shop", "bob_wp"}},
      {R"({"0":{}})", {}},
      {R"({"0":{"databases":[]}})", {"shared"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.json);
    auto r = UnmarshalRestoreRequest(c.json);
    ASSERT_TRUE(r.ok());
    // The request goes in straight from decoding, as collection does not depend on validation. The
    // expected lists are sorted, so alice_blog comes before alice_shop.
    EXPECT_EQ(CollectRequiredBackupDBs(*r, meta), c.want);
  }
  EXPECT_EQ(CollectAllCustomerDBs(meta),
            (std::vector<std::string>{"alice_blog", "alice_shop", "bob_wp", "shared"}));
}

// Writes the metadata, reads it back and writes it again; equal texts show that nothing
// MarshalMeta writes is lost or altered on the way.
TEST(UnmarshalMeta, ReadsWhatMarshalWrites) {
  const Meta meta = TwoAccountMeta();
  auto back = UnmarshalMeta(nlohmann::json::parse(MarshalMeta(meta)));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(MarshalMeta(*back), MarshalMeta(meta));
  // A text where a list belongs must fail, and the error has to lead to the spot through its chain
  // of field names. The wording after that chain is left open.
  auto bad = UnmarshalMeta(nlohmann::json::parse(R"({"accounts":{"1":{"dbs":"x"}}})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Message().starts_with("metadata: accounts: dbs: "))
      << bad.error().Message();
}

// Covers both sides of the limits. For int32, -2147483649 is one below the smallest value and is
// refused, while 2147483647 is the largest and reads. For int64, -9.3e18 lies just below the
// minimum of about -9.22e18, and the exact minimum reads. Numbers in floating form are accepted
// when they fit, and -2147483648.5 still does, so a fraction past the limit does not count as out
// of range.
TEST(UnmarshalMeta, IntegersOutOfTheirTypesRangeAreRefused) {
  const struct {
    const char* json;
    const char* error;  // "" when the document reads
  } kCases[] = {
      {R"({"timestamp":1e30})", "metadata: timestamp: number 1e+30 is out of range of int64"},
      {R"({"timestamp":-9.3e18})", "metadata: timestamp: number -9.3e+18 is out of range of int64"},
      {R"({"timestamp":18446744073709551615})",
       "metadata: timestamp: number 18446744073709551615 is out of range of int64"},
      {R"({"accounts":{"1":{"gid":4294967296}}})",
       "metadata: accounts: gid: number 4294967296 is out of range of int32"},
      {R"({"accounts":{"1":{"gid":-2147483649}}})",
       "metadata: accounts: gid: number -2147483649 is out of range of int32"},
      {R"({"accounts":{"1":{"emails":[{"quota":3e9}]}}})",
       "metadata: accounts: emails: quota: number 3000000000.0 is out of range of int32"},
      {R"({"timestamp":-9223372036854775808,"accounts":{"1":{"gid":2147483647}}})", ""},
      {R"({"timestamp":1.7e9,"accounts":{"1":{"gid":-2147483648.5}}})", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.json);
    auto meta = UnmarshalMeta(nlohmann::json::parse(c.json));
    // Success is mapped to "", so a single comparison covers the cases that read and those that
    // fail.
    EXPECT_EQ(meta ? "" : meta.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace agent::cpanel
