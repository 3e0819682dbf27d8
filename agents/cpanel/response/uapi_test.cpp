/*
 * Feeds literal replies to the two uapi decoders and compares the outcome with the expected error
 * text or the decoded fields. The cases separate the kinds of failure: text that is not JSON, a
 * member of the wrong type, and errors the tool lists itself.
 */
#include "agents/cpanel/response/uapi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace agent::cpanel::uapi {
namespace {

TEST(UapiResult, ErrorListDecidesTheOutcome) {
  struct Case {
    const char* label;
    const char* reply;
    const char* want;  // "" for success
  };
  const Case cases[] = {
      {"no errors", R"({"result":{"errors":[],"status":1}})", ""},
      {"null errors", R"({"result":{"errors":null}})", ""},
      {"absent errors", R"({"result":{}})", ""},
      {"absent result", R"({})", ""},
      {"two errors", R"({"result":{"errors":["quota exceeded","name taken"]}})",
       "quota exceeded; name taken"},
      {"errors of the wrong type", R"({"result":{"errors":"boom"}})",
       "json: cannot unmarshal string into Go struct field uapi.commandResponse.result.errors of "
       "type []string"},
      {"not json", "Segmentation fault", "json: invalid JSON at offset 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Success also has an empty message, so one comparison serves both outcomes.
    EXPECT_EQ(NewUapiResult(c.reply).Message(), c.want);
  }
}

TEST(UapiListDomains, ReturnsDataOnlyWithoutErrors) {
  // parked_domains has no field to go to and is skipped; null errors count as none.
  auto data = NewListDomainsData(
      R"({"result":{"data":{"main_domain":"a.test","addon_domains":["b.test"],)"
      R"("sub_domains":["x.a.test","y.a.test"],"parked_domains":[]},"errors":null}})");
  ASSERT_TRUE(data.ok()) << data.error().Message();
  EXPECT_EQ(data->MainDomain, "a.test");
  EXPECT_EQ(data->AddonDomains, std::vector<std::string>{"b.test"});
  EXPECT_EQ(data->SubDomains, (std::vector<std::string>{"x.a.test", "y.a.test"}));

  // The data is well formed, but one listed error is enough to withhold it.
  auto failed = NewListDomainsData(
      R"({"result":{"data":{"main_domain":"a.test"},"errors":["User not found"]}})");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "User not found");

  auto bad = NewListDomainsData(R"({"result":{"data":{"main_domain":7}}})");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Message(),
              ::testing::HasSubstr("result.data.main_domain of type string"));

  // No decoder asks for status, yet a number too large for a double fails the whole reply during
  // parsing.
  auto huge = NewListDomainsData(R"({"result":{"data":{},"errors":null,"status":1E400}})");
  ASSERT_FALSE(huge.ok());
  EXPECT_THAT(huge.error().Message(),
              ::testing::HasSubstr("json: number 1E400 at result.status is out of range"));
}

}  // namespace
}  // namespace agent::cpanel::uapi
