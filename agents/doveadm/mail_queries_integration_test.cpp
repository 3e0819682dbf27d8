// Runs the mail account queries against a scripted doveadm in a private mount namespace.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

#include "agents/doveadm/email_quota.h"
#include "agents/doveadm/mail_user.h"
#include "tests/panel/testing/panel_sandbox.h"

namespace agent::doveadm {
namespace {

using nlohmann::json;
using panel_testing::PanelSandbox;

// Replies are looked up by the whole command line, so this must match the arguments EmailQuota
// passes, in the same order.
constexpr char kQuotaCall[] = "doveadm -f json quota get -u a@example.com";
constexpr char kUserCall[] = "doveadm user -f home -u a@example.com";

// Each test gets its own sandbox and must call Enter before it runs a query, since that is what
// puts the scripted doveadm and its replies in place.
class MailQueriesTest : public ::testing::Test {
 protected:
  void Enter(json replies) {
    ::setenv("PATH", "/sbin:/bin:/usr/sbin:/usr/bin", 1);
    PanelSandbox::Options options;
    options.tools = "doveadm";
    // A failed ASSERT here leaves Enter alone; the calling test carries on, though it is marked as
    // failed.
    ASSERT_EQ(sandbox_.Enter({{"replies", std::move(replies)}}, options), "");
  }
  // The journal holds one entry for each run of the tool, so its size shows how often a query
  // retried.
  std::size_t Calls() { return sandbox_.Journal().size(); }

  PanelSandbox sandbox_;
};

// Builds a scripted reply that ends with `status` and writes `err` to standard error.
json Exit(int status, const std::string& err = "") { return {{"exit", status}, {"stderr", err}}; }

TEST_F(MailQueriesTest, QuotaToleratedStatusesGiveZero) {
  struct Case {
    const char* name;
    json reply;
    std::size_t calls;
  };
  const json storage = json::array({{{"type", "STORAGE"}, {"limit", "2048"}}});
  // A JSON array scripts successive runs, one element for each, so three entries of status 75 use
  // up all the attempts. The other two statuses must not be retried.
  const Case cases[] = {
      {"user gone", Exit(67), 1},
      {"quota off", Exit(68), 1},
      {"temporary failure three times", json::array({Exit(75), Exit(75), Exit(75)}), 3},
  };
  // The sandbox is entered once; SetState then swaps the replies for each case.
  Enter({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The journal keeps growing over the cases, so the runs are counted as a difference.
    const std::size_t before = Calls();
    sandbox_.SetState({{"replies", {{kQuotaCall, c.reply}}}});
    auto limit = EmailQuota("a@example.com");
    ASSERT_TRUE(limit.ok()) << limit.error().Message();
    EXPECT_EQ(*limit, 0);
    EXPECT_EQ(Calls() - before, c.calls);
  }
}

TEST_F(MailQueriesTest, QuotaRetriesATemporaryFailure) {
  const json storage = json::array({{{"type", "STORAGE"}, {"limit", "2048"}}});
  // The first run fails with 75 and the second prints the storage reply, so the limit must come
  // from the second.
  Enter({{kQuotaCall, json::array({Exit(75), {{"json", storage}}})}});
  const auto start = std::chrono::steady_clock::now();
  auto limit = EmailQuota("a@example.com");
  ASSERT_TRUE(limit.ok()) << limit.error().Message();
  EXPECT_EQ(*limit, 2048);
  EXPECT_EQ(Calls(), 2u);
  // One pause between the two runs.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_EQ(sandbox_.Journal()[0], (std::vector<std::string>{"doveadm", "-f", "json", "quota",
                                                             "get", "-u", "a@example.com"}));
}

// Status 3 is not among the tolerated ones, so one run must be enough and the error must come back
// unchanged, without the text from standard error.
TEST_F(MailQueriesTest, QuotaOtherFailureIsReturned) {
  Enter({{kQuotaCall, Exit(3, "quota: backend down\n")}});
  auto limit = EmailQuota("a@example.com");
  ASSERT_FALSE(limit.ok());
  EXPECT_EQ(limit.error().Message(), "exit status 3");
  EXPECT_EQ(Calls(), 1u);
}

TEST_F(MailQueriesTest, CheckIfIsRemote) {
  struct Case {
    const char* name;
    json reply;
    bool want;
  };
  // The first reply ends in a line break, so it matches only if the output is trimmed. A failing
  // tool must answer false, just like a local mailbox.
  const Case cases[] = {
      {"migrated", {{"stdout", "/USER_IS_MIGRATED\n"}}, true},
      {"local", {{"stdout", "/home/user\n"}}, false},
      {"tool fails", Exit(1, "no such user"), false},
  };
  Enter({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox_.SetState({{"replies", {{kUserCall, c.reply}}}});
    EXPECT_EQ(CheckIfIsRemote("a@example.com"), c.want);
  }
}

// The expected text pins down both layers of the error: the prefix added by FlushCache and the
// command error below it. The path in it fits the PATH set by Enter, where /sbin comes first.
TEST_F(MailQueriesTest, FlushCache) {
  Enter({{"doveadm auth cache flush web1", {{"stdout", "1 cache entries flushed\n"}}},
         {"doveadm auth cache flush web2", Exit(2, "auth down")}});
  EXPECT_FALSE(FlushCache("web1"));
  const auto err = FlushCache("web2");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "failed to flush cache for web2: Command execution failed: Command "
            "'/sbin/doveadm auth cache flush web2' failed with 'exit status 2'. Output: "
            "auth down");
}

}  // namespace
}  // namespace agent::doveadm
