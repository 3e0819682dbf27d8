/*
 * Runs each whm decoder on literal replies, without a panel. The tests start with the reason and
 * its effect on results, go on to the fields each decoder extracts, and end with profiles and with
 * numbers that do not fit. Expected texts show how far decoding got: a bare reason means the reply
 * was decoded and then refused, while a text with "json:" names a parse or type failure.
 */
#include "agents/cpanel/response/whm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace agent::cpanel::whm {
namespace {

using ::testing::HasSubstr;

TEST(WhmEnvelope, ReasonDecidesTheOutcome) {
  struct Case {
    const char* label;
    const char* reply;
    const char* want;
  };
  const Case cases[] = {
      {"ok", R"({"metadata":{"reason":"OK","result":1}})", ""},
      {"other reason", R"({"metadata":{"reason":"Domain already exists."}})",
       "Domain already exists."},
      {"ok in another case", R"({"metadata":{"reason":"ok"}})", "ok"},
      {"no metadata", R"({"data":{}})", ""},  // the error's text is empty
      {"not json", "<html>",
       "NewResponseMetadata Unmarshal failed: json: invalid JSON at offset 1"},
      {"reason of the wrong type", R"({"metadata":{"reason":1}})",
       "NewResponseMetadata Unmarshal failed: json: cannot unmarshal number into Go struct field "
       "whm.responseMetadata.metadata.reason of type string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const base::Error err = NewResponseMetadata(c.reply);
    EXPECT_EQ(err.Message(), c.want);
    // Tested apart from the text because the case without metadata fails with an empty message,
    // which looks like success. The label "ok" alone selects the expected success, so renaming it
    // changes the test.
    EXPECT_EQ(bool(err), std::string(c.label) != "ok");
  }
}

TEST(WhmResponse, OkWithEmptyDataGivesEmptyResults) {
  const char* reply = R"({"metadata":{"reason":"OK"},"data":{}})";
  EXPECT_TRUE(NewAccounts(reply)->empty());
  EXPECT_EQ(*NewVersion(reply), "");
  EXPECT_TRUE(NewPayload(reply)->empty());
  EXPECT_TRUE(NewDomainInfo(reply)->empty());
  EXPECT_TRUE(NewListPopsFor(reply)->empty());
  // A decoder that must return one record cannot answer with an empty one, so it gives an error
  // where the list decoders return an empty list.
  EXPECT_EQ(NewAccountSummary(reply).error().Message(), "account for domain not found");
  EXPECT_EQ(NewMySqlServer(reply).error().Message(), "there is no active mysql server");
}

TEST(WhmResponse, FailedReplyGivesTheReasonAndNoResult) {
  // The data holds a valid version and exactly one account, so these decoders would succeed if the
  // reason were OK.
  const char* reply =
      R"({"metadata":{"reason":"Access denied"},"data":{"version":"11.110.0.5","acct":[{}]}})";
  EXPECT_EQ(NewVersion(reply).error().Message(), "Access denied");
  EXPECT_EQ(NewAccounts(reply).error().Message(), "Access denied");
  EXPECT_EQ(NewPayload(reply).error().Message(), "Access denied");
  EXPECT_EQ(NewAccountSummary(reply).error().Message(), "Access denied");
  // Without metadata the reason is empty, and so is the error's text, although the version is
  // there.
  EXPECT_EQ(NewVersion(R"({"data":{"version":"1"}})").error().Message(), "");
}

TEST(WhmResponse, DecodersExtractTheirPart) {
  auto version = NewVersion(R"({"metadata":{"reason":"OK"},"data":{"version":"11.110.0.5"}})");
  EXPECT_EQ(*version, "11.110.0.5");

  // suspended is a number that no field asks for and must not disturb the decoding; the second
  // account leaves out members to show that they stay empty.
  auto accounts = NewAccounts(
      R"({"metadata":{"reason":"OK"},"data":{"acct":[{"user":"bob","uid":"1001",)"
      R"("email":"b@x.test","domain":"x.test","owner":"root","mailbox_format":"maildir",)"
      R"("suspended":0},{"user":"eve","uid":"1002"}]}})");
  ASSERT_TRUE(accounts.ok()) << accounts.error().Message();
  ASSERT_EQ(accounts->size(), 2u);
  EXPECT_EQ((*accounts)[0].User, "bob");
  EXPECT_EQ((*accounts)[0].UID, "1001");
  EXPECT_EQ((*accounts)[0].MailboxFormat, "maildir");
  EXPECT_EQ((*accounts)[1].Email, "");

  auto payload = NewPayload(
      R"({"metadata":{"reason":"OK"},"data":{"payload":[{"database":"bob_db","user":"bob"}]}})");
  ASSERT_TRUE(payload.ok());
  EXPECT_EQ(payload->at(0).at("database"), "bob_db");
  // Values in a payload record must be texts, so 12 fails the whole reply; the prefix marks it as
  // a decoding error.
  auto bad_payload =
      NewPayload(R"({"metadata":{"reason":"OK"},"data":{"payload":[{"disk_usage":12}]}})");
  EXPECT_THAT(bad_payload.error().Message(),
              ::testing::StartsWith("NewPayload Unmarshal failed: json: cannot unmarshal number"));
  EXPECT_THAT(NewPayload("nope").error().Message(),
              ::testing::StartsWith("NewPayload Unmarshal failed: "));

  auto summary = NewAccountSummary(
      R"({"metadata":{"reason":"OK"},"data":{"acct":[{"user":"bob","domain":"x.test"}]}})");
  EXPECT_EQ(summary->Domain, "x.test");
  // Two accounts are refused just as none is: the decoder does not pick the first.
  EXPECT_EQ(NewAccountSummary(R"({"metadata":{"reason":"OK"},"data":{"acct":[{},{}]}})")
                .error()
                .Message(),
            "account for domain not found");

  auto pops =
      NewListPopsFor(R"({"metadata":{"reason":"OK"},"data":{"pops":["a@x.test","b@x.test"]}})");
  EXPECT_EQ(*pops, (std::vector<std::string>{"a@x.test", "b@x.test"}));
}

TEST(WhmDomainInfo, GroupsByUserKeepingReplyOrder) {
  // An entry of eve stands between the two of bob, so the test fails if grouping needs
  // neighbouring entries or if the order within a user is lost.
  auto domains = NewDomainInfo(
      R"({"metadata":{"reason":"OK"},"data":{"domains":[)"
      R"({"domain":"a.test","user":"bob","domain_type":"main","docroot":"/home/bob/public_html"},)"
      R"({"domain":"c.test","user":"eve","domain_type":"main","user_owner":"root"},)"
      R"({"domain":"s.a.test","user":"bob","domain_type":"sub","parent_domain":"a.test"}]}})");
  ASSERT_TRUE(domains.ok()) << domains.error().Message();
  ASSERT_EQ(domains->size(), 2u);
  const auto& bob = domains->at("bob");
  ASSERT_EQ(bob.size(), 2u);
  EXPECT_EQ(bob[0].DomainName, "a.test");
  EXPECT_EQ(bob[0].DocRoot, "/home/bob/public_html");
  EXPECT_EQ(bob[1].DomainName, "s.a.test");
  EXPECT_EQ(bob[1].Type, "sub");
  EXPECT_EQ(bob[1].ParentDomain, "a.test");
  EXPECT_EQ(domains->at("eve")[0].Owner, "root");
}

TEST(WhmMySqlServer, ActiveAsNumberOrExactTextOne) {
  struct Case {
    const char* label;
    const char* active;
    bool found;
  };
  // active is given as raw JSON, with the quotes escaped for texts, so that 1 and "1" reach the
  // decoder as different types.
  const Case cases[] = {
      {"number 1", "1", true},       {"text 1", "\"1\"", true},  {"text yes", "\"yes\"", false},
      {"text 0", "\"0\"", false},    {"text 2", "\"2\"", false}, {"text true", "\"true\"", false},
      {"empty text", "\"\"", false}, {"null", "null", false},    {"number 0", "0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string reply = std::string(R"({"metadata":{"reason":"OK"},"data":{"p":{"active":)") +
                              c.active + R"(,"mysql_host":"db.test","mysql_port":"3306"}}})";
    auto server = NewMySqlServer(reply);
    EXPECT_EQ(server.ok(), c.found);
    if (server.ok()) {
      EXPECT_EQ(server->Host, "db.test");
    }
  }
  // A bool is neither number nor text, so it fails as a type error instead of counting as
  // inactive.
  auto bool_active = NewMySqlServer(R"({"metadata":{"reason":"OK"},"data":{"p":{"active":true}}})");
  EXPECT_THAT(bool_active.error().Message(), HasSubstr("cannot unmarshal bool"));
}

TEST(WhmMySqlServer, NumericPortFailsTheWholeReply) {
  // The profile is active, so only the port without quotes can cause the failure. The path in the
  // text includes p, the profile's name.
  auto server =
      NewMySqlServer(R"({"metadata":{"reason":"OK"},"data":{"p":{"active":1,"mysql_port":3306}}})");
  ASSERT_FALSE(server.ok());
  EXPECT_EQ(server.error().Message(),
            "json: cannot unmarshal number into Go struct field whm.remoteMySQLProfile.data.p."
            "mysql_port of type string");
  auto text_flag = NewMySqlServer(
      R"({"metadata":{"reason":"OK"},"data":{"p":{"active":1,"is_localhost_profile":"1"}}})");
  EXPECT_THAT(text_flag.error().Message(), HasSubstr("is_localhost_profile of type int"));
}

TEST(WhmMysqlProfiles, ReadsTheProfileFile) {
  auto profiles =
      NewMysqlProfiles(R"({"localhost":{"active":"1","mysql_host":"localhost","mysql_user":"root",)"
                       R"("mysql_pass":"pw","mysql_port":"3306","is_localhost_profile":1},)"
                       R"("remote":{"active":0,"mysql_host":"db.test"}})");
  ASSERT_TRUE(profiles.ok()) << profiles.error().Message();
  ASSERT_EQ(profiles->size(), 2u);
  EXPECT_EQ(profiles->at("localhost").Active, 1);
  EXPECT_EQ(profiles->at("localhost").Password, "pw");
  EXPECT_EQ(profiles->at("localhost").IsLocalhostProfile, 1);
  EXPECT_EQ(profiles->at("remote").Host, "db.test");
  // The file must hold an object at its top; an array is a type error.
  EXPECT_FALSE(NewMysqlProfiles("[1]").ok());
}

TEST(WhmReplies, NumbersOutOfRangeAreErrorsNamingTheirPlace) {
  const struct {
    // The decoders return different result types, so each lambda reduces its own to the plain
    // error.
    const char* label;
    std::function<base::Error()> decode;
    const char* want;
  } kCases[] = {
      {"metadata", [] { return NewResponseMetadata(R"({"metadata":{"result":1E400}})"); },
       "NewResponseMetadata Unmarshal failed: json: number 1E400 at metadata.result is out of "
       "range"},
      {"accounts",
       [] {
         // No field takes suspended; the number is beyond a double's range and fails during
         // parsing, where the place includes the array index.
         return NewAccounts(
                    R"({"metadata":{"reason":"OK"},"data":{"acct":[{"suspended":-1e999}]}})")
             .error();
       },
       "json: number -1e999 at data.acct[0].suspended is out of range"},
      {"profiles file",
       [] { return NewMysqlProfiles(R"({"localhost":{"active":1e400}})").error(); },
       "json: number 1e400 at localhost.active is out of range"},
      {"profile flag past int64",
       [] {
         // One past the largest int64: it still parses as an unsigned integer, so the refusal
         // comes from the int decoder as a type error.
         return NewMysqlProfiles(R"({"localhost":{"is_localhost_profile":9223372036854775808}})")
             .error();
       },
       "json: cannot unmarshal number into Go struct field map[string]whm.Mysql.localhost."
       "is_localhost_profile of type int"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    const base::Error err = c.decode();
    EXPECT_THAT(err.Message(), HasSubstr(c.want));
  }
}

}  // namespace
}  // namespace agent::cpanel::whm
