/*
 * Checks UnmarshalMetadata mostly by round trip: a document is read, written again with
 * MarshalMetadata and compared as text, so a field lost on either side shows up. The remaining
 * cases feed small inline documents to pin down how null, missing, unknown and wrongly typed
 * members are handled, including the exact error texts. The golden document is found through
 * TARVO_PLESK_TESTDATA, which the build must define as a string literal.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "agents/base/strings.h"
#include "agents/plesk/metadata.h"

namespace agent::plesk {
namespace {

TEST(UnmarshalMetadata, ReadsBackWhatTheFreezeWrites) {
  std::ifstream in(std::string(TARVO_PLESK_TESTDATA) + "/metadata.golden.json");
  const std::string golden((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(golden.empty());
  auto metadata = UnmarshalMetadata(nlohmann::json::parse(golden));
  ASSERT_TRUE(metadata.ok()) << metadata.error().Message();
  // Only the golden text is trimmed, so whitespace at the file's ends does not count, but every
  // other byte must match.
  EXPECT_EQ(MarshalMetadata(*metadata), base::TrimSpace(golden));
}

TEST(UnmarshalMetadata, NullAndMissingMembersLeaveFieldsEmptyWrongTypesFail) {
  auto m = UnmarshalMetadata(nlohmann::json::parse(
      R"({"customers":{"5":{"id":5,"webspaces":{"7":{"id":7,"databases":null,)"
      R"("domains":{"7":{"id":7,"homePath":null}}}}}},"extra":1})"));
  ASSERT_TRUE(m.ok()) << m.error().Message();
  const WebSpace& w = m->Customers.at("5").Webspaces.at("7");
  // The unknown member "extra" in the document must not cause an error either.
  EXPECT_FALSE(w.Databases.has_value());
  EXPECT_EQ(w.Domains.at("7").HomePath, "");

  auto bad = UnmarshalMetadata(
      nlohmann::json::parse(R"({"customers":{"5":{"webspaces":{"7":{"id":"7"}}}}})"));
  ASSERT_FALSE(bad.ok());
  // The path names only the innermost record, webspace, and not the customer around it.
  EXPECT_EQ(bad.error().Message(),
            "json: cannot unmarshal string into Go struct field webspace.id of type int64");
  EXPECT_FALSE(UnmarshalMetadata(nlohmann::json::parse("[]")).ok());

  // An unsigned past int64's range is refused, not wrapped to a negative id.
  auto wrapped = UnmarshalMetadata(nlohmann::json::parse(
      R"({"customers":{"5":{"webspaces":{"7":{"id":9223372036854775808}}}}})"));
  ASSERT_FALSE(wrapped.ok());
  EXPECT_EQ(wrapped.error().Message(),
            "json: cannot unmarshal number into Go struct field webspace.id of type int64");
}

TEST(UnmarshalMetadata, AWebspaceRecordedAsFailedKeepsItsReason) {
  Metadata m;
  WebSpace w;
  w.Id = 7;
  w.Name = "alpha.test";
  w.Failure = "user: unknown user alphaftp";
  m.Customers["5"].Webspaces["7"] = w;
  const std::string text = MarshalMetadata(m);
  // This fixes the member order too: "failure" follows "mailboxes" and closes the webspace object.
  EXPECT_NE(text.find(R"("mailboxes":{},"failure":"user: unknown user alphaftp"})"),
            std::string::npos)
      << text;
  auto back = UnmarshalMetadata(nlohmann::json::parse(text));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->Customers.at("5").Webspaces.at("7").Failure, w.Failure);
  EXPECT_EQ(MarshalMetadata(*back), text);
}

}  // namespace
}  // namespace agent::plesk
