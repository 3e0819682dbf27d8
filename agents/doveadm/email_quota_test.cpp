/*
 * Checks the two parsing functions on literal texts, without running doveadm. Accepted and
 * rejected replies sit in tables, and SCOPED_TRACE names the reply that failed.
 */
#include "agents/doveadm/email_quota.h"

#include <gtest/gtest.h>

namespace agent::doveadm {
namespace {

TEST(StorageLimitFromReply, PicksTheStorageLimit) {
  struct Case {
    const char* reply;
    std::int64_t want;
  };
  // Besides the plain reply, these cover "-" and "" as 0, a STORAGE element that is not the first,
  // member names in another case, and a negative limit that passes through unchanged.
  const Case cases[] = {
      {R"([{"root":"User quota","type":"STORAGE","value":"10","limit":"1024","percent":"0"},
           {"root":"User quota","type":"MESSAGE","value":"1","limit":"-","percent":"0"}])",
       1024},
      {R"([{"type":"MESSAGE","limit":"5"},{"type":"STORAGE","limit":"-"}])", 0},
      {R"([{"type":"STORAGE","limit":""}])", 0},
      {R"([{"TYPE":"STORAGE","Limit":"77"}])", 77},
      // The exact member name wins over one equal without regard to case, wherever it stands.
      {R"([{"type":"STORAGE","Limit":"1","limit":"2"}])", 2},
      {R"([{"type":"STORAGE","limit":"2","Limit":"1"}])", 2},
      {R"([{"Type":"MESSAGE","type":"STORAGE","limit":"3"}])", 3},
      {R"([{"type":"STORAGE","limit":"-12"}])", -12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    auto limit = StorageLimitFromReply(c.reply);
    // Stops the test before the result is dereferenced, which needs a value.
    ASSERT_TRUE(limit.ok()) << limit.error().Message();
    EXPECT_EQ(*limit, c.want);
  }
}

TEST(StorageLimitFromReply, RejectsBadReplies) {
  struct Case {
    const char* reply;
    const char* want;
  };
  // The messages are compared in full, so a change of wording in the parser breaks these cases. An
  // empty array is valid JSON and fails only because no STORAGE element turns up.
  const Case cases[] = {
      {R"([{"type":"MESSAGE","limit":"5"}])", "quota not found"},
      {R"([])", "quota not found"},
      {R"([{"type":"STORAGE","limit":1024}])", "limit: JSON value is not a string"},
      {R"([{"type":"STORAGE","limit":"12kB"}])",
       R"(limit: invalid numeric string "12kB": strconv.ParseInt: parsing "12kB": invalid syntax)"},
      {R"([{"type":"STORAGE","limit":"99999999999999999999"}])",
       R"(limit: invalid numeric string "99999999999999999999": strconv.ParseInt: parsing "99999999999999999999": value out of range)"},
      {R"({"type":"STORAGE"})", "doveadm quota reply is not a JSON array"},
      {"Error: quota broken", "doveadm quota reply is not valid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    auto limit = StorageLimitFromReply(c.reply);
    ASSERT_FALSE(limit.ok());
    EXPECT_EQ(limit.error().Message(), c.want);
  }
}

// The two ends of the 64-bit range must parse, while one above the maximum must fail rather than
// wrap or clamp. A sign without digits is no number.
TEST(ParseQuotaLimit, KeepsTheFullRange) {
  EXPECT_EQ(*ParseQuotaLimit("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(*ParseQuotaLimit("-9223372036854775808"), INT64_MIN);
  EXPECT_FALSE(ParseQuotaLimit("9223372036854775808").ok());
  EXPECT_FALSE(ParseQuotaLimit("+").ok());
}

}  // namespace
}  // namespace agent::doveadm
