/*
 * Checks the request decoder against a table that pairs JSON texts with the outcome each must
 * give. Describe flattens a decoded tree into one line in which an absent list ("-") and an empty
 * one ("[]" or "{ }") look different, since the request gives them different meanings. The other
 * tests feed the decoder through the base64-or-plain step and try the webspace's two database
 * predicates. A row added to the table needs the exact spacing that Describe prints.
 */
#include "agents/plesk/restore_request.h"

#include <gtest/gtest.h>

#include <sstream>

#include "agents/base/base64.h"

namespace agent::plesk {
namespace {

// Writes a list as "[4 2]", in the order held, "[]" when it is empty and "-" when it is absent.
// Numbers go through to_string; strings are added as they are.
template <typename T>
std::string Ids(const std::optional<std::vector<T>>& list) {
  if (!list) return "-";
  std::string out = "[";
  for (const auto& v : *list) {
    if constexpr (std::is_integral_v<T>) {
      // A length above 1 means something follows the opening bracket, so a space goes before each
      // item but the first.
      out += (out.size() > 1 ? " " : "") + std::to_string(v);
    } else {
      out += (out.size() > 1 ? " " : "") + v;
    }
  }
  return out + "]";
}

// The decoded tree in one line: clients with their webspaces, webspaces with their fields and
// sites; "-" for an absent list.
std::string Describe(const RestoreRequest& p) {
  // No customer list at all prints "-", whereas a present, empty one prints "{ }".
  if (!p.Clients) return "-";
  std::ostringstream out;
  out << "{";
  for (const RestoreClient& c : *p.Clients) {
    out << " c" << c.Id << ":";
    if (!c.WebSpaces) {
      out << "-";
      continue;
    }
    out << "{";
    for (const RestoreWebSpace& w : *c.WebSpaces) {
      // The database list is printed in each case, the switches and the suffix only when set, so a
      // row spells out just what differs from the defaults.
      out << " w" << w.Id << " db" << Ids(w.Databases) << (w.SkipDatabases ? " skip" : "")
          << (w.DatabaseSuffix.empty() ? "" : " sfx=" + w.DatabaseSuffix)
          << (w.RecoverDbUsers ? " users" : "") << " dom";
      if (!w.Domains) {
        out << "-";
        continue;
      }
      out << "{";
      for (const RestoreDomainData& d : *w.Domains) {
        out << " d" << d.Id << " f" << Ids(d.Files) << " m" << Ids(d.Mailboxes)
            << (d.DeleteEmails ? " de" : "") << (d.DeleteFiles ? " df" : "");
      }
      out << " }";
    }
    out << " }";
  }
  out << " }";
  return out.str();
}

// Rows with several ids give them out of order, such as 7, 5, 10, and expect 5, 7, 10: by number,
// not by key text, which would put 10 first. Refused rows pin the wording of the error as well as
// the refusal.
TEST(UnmarshalRestoreRequest, DecodesEachLevelOrRefusesWithTheReadersError) {
  const struct {
    const char* json;
    const char* want;  // Describe() of the result, or the error text
  } kCases[] = {
      {"null", "-"},
      {"{}", "{ }"},
      {R"({"5":null})", "{ c5:- }"},
      {R"({"5":{}})", "{ c5:{ } }"},
      {R"({"7":{},"5":null,"10":{}})", "{ c5:- c7:{ } c10:{ } }"},
      {R"({"5":{"7":null}})", "{ c5:{ w7 db- dom- } }"},
      {R"({"5":{"7":{"databases":[]}}})", "{ c5:{ w7 db[] dom- } }"},
      {R"({"5":{"7":{"databases":[3],"skip_databases":true}}})", "{ c5:{ w7 db[3] skip dom- } }"},
      {R"({"5":{"7":{"databases":null,"database_suffix":"_old","recover_database_users":true}}})",
       "{ c5:{ w7 db- sfx=_old users dom- } }"},
      {R"({"5":{"7":{"domains":null}}})", "{ c5:{ w7 db- dom- } }"},
      {R"({"5":{"7":{"domains":{}}}})", "{ c5:{ w7 db- dom{ } } }"},
      {R"({"5":{"7":{"domains":{"9":{}}}}})", "{ c5:{ w7 db- dom{ d9 f- m- } } }"},
      {R"({"5":{"7":{"domains":{"9":null,"8":{"mailboxes":[]}}}}})",
       "{ c5:{ w7 db- dom{ d8 f- m[] d9 f- m- } } }"},
      {R"({"5":{"7":{"domains":{"9":{"Files":["a/b"],"MAILBOXES":[4,2],"delete_emails":true,"Delete_Files":true,"other":1}}}}})",
       "{ c5:{ w7 db- dom{ d9 f[a/b] m[4 2] de df } } }"},
      // Paths are passed on in the one form they are checked in.
      {R"({"5":{"7":{"domains":{"9":{"files":["./httpdocs//a/.","b/./c"]}}}}})",
       "{ c5:{ w7 db- dom{ d9 f[httpdocs/a/ b/c] m- } } }"},
      {R"({"0":{"0":{"domains":{"0":{"files":["/etc/hosts"]}}}}})",
       "{ c0:{ w0 db- dom{ d0 f[/etc/hosts] m- } } }"},
      // Errors.
      {"nul", "invalid JSON: "},
      {"[]", "json: cannot unmarshal array into Go value of type map[int]json.RawMessage"},
      {R"({"5x":null})", "json: cannot unmarshal number 5x into Go value of type int32"},
      {R"({"5":{"7x":{}}})", "json: cannot unmarshal number 7x into Go value of type int32"},
      {R"({"5":{"7":{"domains":{"x":{}}}}})",
       "json: cannot unmarshal number x into Go value of type int32"},
      {R"({"99999999999":null})",
       "json: cannot unmarshal number 99999999999 into Go value of type int32"},
      {R"({"5":null,"05":null})", "json: duplicate id 5"},
      {R"({"5":{"7":{}},"5":null})", R"(invalid JSON: duplicate key "5")"},
      {R"({"5":{"7":{"Domains":{}}}})",
       R"(wrong format of account parameters received: {"Domains":{}})"},
      {R"({"5":{"7":{"databases":"3"}}})", R"(wrong format of the 'databases' received: "3")"},
      {R"({"5":{"7":{"databases":[1.5]}}})", "wrong format of the 'databases' received: [1.5]"},
      {R"({"5":{"7":{"databases":[1e999]}}})", "number 1e999 at 5.7.databases[0] is out of range"},
      {R"({"5":{"7":{"skip_databases":1}}})", "wrong format of the 'skip_databases' received: 1"},
      {R"({"5":{"7":{"database_suffix":false}}})",
       "wrong format of the 'database_suffix' received: false"},
      {R"({"5":{"7":{"domains":{"9":{"files":"a"}}}}})",
       "json: cannot unmarshal string into Go struct field restoreDomainData.files of type "
       "[]string"},
      {R"({"5":{"7":{"domains":{"9":{"mailboxes":["a"]}}}}})",
       "json: cannot unmarshal string into Go struct field restoreDomainData.mailboxes of type "
       "int"},
      {R"({"5":{"7":{"domains":{"9":{"files":["../../etc"]}}}}})",
       R"(wrong format of the 'files' received: "../../etc")"},
      {R"({"5":{"7":{"domains":{"9":{"files":[""]}}}}})",
       R"(wrong format of the 'files' received: "")"},
      {R"({"5":{"7":{"databases":[3,4,3]}}})",
       "wrong format of the 'databases' received: 3 is given twice"},
      {R"({"5":{"7":{"domains":{"9":{"mailboxes":[2,2]}}}}})",
       "wrong format of the 'mailboxes' received: 2 is given twice"},
      {R"({"5":{"7":{"domains":{"9":{"files":["httpdocs/a","httpdocs//a"]}}}}})",
       R"(wrong format of the 'files' received: "httpdocs//a" is given twice)"},
      // Members match without regard to case: two spellings are one member given twice.
      {R"({"5":{"7":{"domains":{"9":{"files":["httpdocs/index.html"],"FILES":["blog/x.txt"]}}}}})",
       R"(wrong format of the 'files' received: the member is given twice: ["FILES" "files"])"},
      {R"({"5":{"7":{"domains":{"9":{"mailboxes":[7],"Mailboxes":[8]}}}}})",
       R"(wrong format of the 'mailboxes' received: the member is given twice: ["Mailboxes" )"
       R"("mailboxes"])"},
      {R"({"5":{"7":{"domains":{"9":{"delete_files":true,"Delete_Files":null}}}}})",
       R"(wrong format of the 'delete_files' received: the member is given twice: )"
       R"(["Delete_Files" "delete_files"])"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.json);
    // What a row expects is told from the first character of `want`: Describe's output starts with
    // '{' or '-', and no error text in the table does. A new error row must keep to that.
    const bool want_error = c.want[0] != '{' && c.want[0] != '-';
    auto got = UnmarshalRestoreRequest(c.json);
    // Ends the test at the first row with the wrong outcome, so below this `got` holds the kind of
    // result the row expects. The message prints the tree or the error, whichever there is.
    ASSERT_EQ(got.ok(), !want_error) << (got ? Describe(*got) : got.error().Message());
    if (got) {
      EXPECT_EQ(Describe(*got), c.want);
    } else {
      // Only the start is compared, so a row may leave off detail that the reader adds, as
      // "invalid JSON: " does.
      EXPECT_TRUE(got.error().Message().starts_with(c.want)) << got.error().Message();
    }
  }
  // Brackets 50,000 deep, all properly closed, so the text is well-formed and its depth is what
  // the reader must refuse. Expecting the limit's message shows that it stops by counting levels,
  // not by running out of stack.
  const std::string deep = R"({"5":{"7":{"domains":{"9":{"files":)" + std::string(50'000, '[') +
                           std::string(50'000, ']') + "}}}}}";
  auto nested = UnmarshalRestoreRequest(deep);
  ASSERT_FALSE(nested.ok());
  EXPECT_EQ(nested.error().Message(), "invalid JSON: nested deeper than 100 levels");
}

// Base64 is tried first, and text that does not decode is taken as it is: "null" has four
// characters of the base64 alphabet, so it is decoded, while the braces and quotes of {"5":null}
// are outside it.
TEST(UnmarshalRestoreRequest, Base64AndPlainTextAreBothAccepted) {
  // "null" is valid base64 too: decoded, it is no JSON.
  EXPECT_FALSE(UnmarshalRestoreRequest(base::DecodeBase64OrPlain("null")).ok());
  // The literal null in base64 restores nothing.
  auto none = UnmarshalRestoreRequest(base::DecodeBase64OrPlain("bnVsbA=="));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->Clients.has_value());
  auto plain = UnmarshalRestoreRequest(base::DecodeBase64OrPlain(R"({"5":null})"));
  ASSERT_TRUE(plain.ok());
  ASSERT_EQ(plain->Clients->size(), 1u);
  // {"5":{}} in base64.
  auto encoded = UnmarshalRestoreRequest(base::DecodeBase64OrPlain("eyI1Ijp7fX0="));
  ASSERT_TRUE(encoded.ok());
  EXPECT_EQ(Describe(*encoded), "{ c5:{ } }");
}

// One object is taken through its states in order, each step building on the last: databases
// absent, present but empty (every database), one id, then skipped.
TEST(RestoreWebSpace, DerivedDatabaseTests) {
  RestoreWebSpace w;
  EXPECT_FALSE(w.WantsDatabaseRecovery());
  w.Databases.emplace();
  EXPECT_TRUE(w.WantsDatabaseRecovery());
  EXPECT_FALSE(w.HasExplicitDatabases());
  w.Databases->push_back(3);
  EXPECT_TRUE(w.HasExplicitDatabases());
  // The id 3 is still in the list: the switch wins over an explicit choice.
  w.SkipDatabases = true;
  EXPECT_FALSE(w.WantsDatabaseRecovery());
}

}  // namespace
}  // namespace agent::plesk
