// RecoverMailbox against scripted doveadm and dovecot in a private mount namespace.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "agents/doveadm/mailbox_import.h"
#include "tests/panel/testing/panel_sandbox.h"

namespace agent::doveadm {
namespace {

using nlohmann::json;
using panel_testing::PanelSandbox;
using Argv = std::vector<std::string>;

constexpr char kUser[] = "a@example.com";
// Replies lists it on both sides, yet the golden calls neither expunge nor deduplicate it on the
// host; they do try to create it, and that failure is tolerated.
constexpr char kSkipped[] = "INBOX.mailbox_format";

// Builds one scripted reply; the tests use exit 65 for a folder that exists and 75 for a temporary
// failure.
json Out(const std::string& text, int exit = 0) { return {{"stdout", text}, {"exit", exit}}; }

// Replies for a run in which every step succeeds, for the given version's locations.
json Replies(const std::string& version, bool new_style) {
  // The location is part of the reply keys below, so it must match what RecoverMailbox builds: 2.3
  // names the format and UTF-8, 2.4 gives the bare path.
  const std::string host = new_style ? "mail_path=/h" : "mail_location=maildir:/h:UTF-8";
  const std::string backup = new_style ? "mail_path=/b" : "mail_location=maildir:/b:UTF-8";
  // Sent is on the host alone and Archive in the backup alone, so a run creates Archive but
  // expunges and deduplicates INBOX and Sent. The blank line ending the backup's list must not
  // become a folder.
  return {
      {"dovecot --version", Out(version + " (9b53102964)\n")},
      {"doveadm -o " + host + " mailbox list -u a@example.com",
       Out("INBOX\nINBOX.mailbox_format\nSent\n")},
      {"doveadm -o " + backup + " mailbox list -u a@example.com",
       Out("INBOX\nINBOX.mailbox_format\nArchive\n\n")},
      {"doveadm -o " + host + " mailbox create -u a@example.com INBOX.mailbox_format",
       Out("exists", 65)},
      {"doveadm *", Out("")},
  };
}

class RecoverMailboxTest : public ::testing::Test {
 protected:
  // Must come before Recover, as it enters the sandbox whose scripted doveadm and dovecot answer
  // from `replies`; a later SetState swaps the replies without entering again.
  void Enter(const json& replies) {
    ::setenv("PATH", "/sbin:/bin:/usr/sbin:/usr/bin", 1);
    PanelSandbox::Options options;
    options.tools = "doveadm dovecot";
    ASSERT_EQ(sandbox_.Enter({{"replies", replies}}, options), "");
  }
  base::Result<std::vector<std::string>> Recover(bool expunge = true) {
    return RecoverMailbox("/h", "/b", "maildir", "maildir", kUser, kSkipped, expunge);
  }
  // The journal without the tool paths: each call as its words.
  std::vector<Argv> Calls() { return sandbox_.Journal(); }
  // Counts over the whole journal, so the runs of one test add up. The prefix is matched from the
  // first word: "doveadm", "deduplicate" finds the calls for both folders, but would miss one with
  // -o in between.
  std::size_t CountCalls(const Argv& prefix) {
    std::size_t n = 0;
    for (const Argv& call : Calls()) {
      // The size check goes first, since std::equal reads as many words from the call as the
      // prefix has.
      if (call.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), call.begin()))
        ++n;
    }
    return n;
  }

  PanelSandbox sandbox_;
};

TEST_F(RecoverMailboxTest, GoldenCallsForBothVersionBranches) {
  struct Case {
    const char* version;
    bool new_style;
    std::vector<Argv> calls;
  };
  const Argv old_host = {"doveadm", "-o", "mail_location=maildir:/h:UTF-8"};
  const auto with = [](Argv head, const Argv& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const Argv new_host = {"doveadm", "-o", "mail_path=/h"};
  const Case cases[] = {
      {"2.3.21",
       false,
       {{"dovecot", "--version"},
        with(old_host, {"mailbox", "list", "-u", kUser}),
        with(old_host, {"expunge", "-u", kUser, "mailbox", "INBOX", "all"}),
        with(old_host, {"expunge", "-u", kUser, "mailbox", "Sent", "all"}),
        {"doveadm", "-o", "mail_location=maildir:/b:UTF-8", "mailbox", "list", "-u", kUser},
        with(old_host, {"mailbox", "create", "-u", kUser, kSkipped}),
        with(old_host, {"mailbox", "create", "-u", kUser, "Archive"}),
        {"doveadm", "import", "-u", kUser, "maildir:/b:UTF-8", "INBOX", "all"},
        {"doveadm", "deduplicate", "-u", kUser, "mailbox", "INBOX"},
        {"doveadm", "deduplicate", "-u", kUser, "mailbox", "Sent"},
        {"doveadm", "force-resync", "-u", kUser, "INBOX"}}},
      {"2.4.0",
       true,
       {{"dovecot", "--version"},
        with(new_host, {"mailbox", "list", "-u", kUser}),
        with(new_host, {"expunge", "-u", kUser, "mailbox", "INBOX", "all"}),
        with(new_host, {"expunge", "-u", kUser, "mailbox", "Sent", "all"}),
        {"doveadm", "-o", "mail_path=/b", "mailbox", "list", "-u", kUser},
        with(new_host, {"mailbox", "create", "-u", kUser, kSkipped}),
        with(new_host, {"mailbox", "create", "-u", kUser, "Archive"}),
        {"doveadm", "-o", "mailbox_list_utf8=yes", "import", "-u", kUser, "-p",
         "mailbox_list_utf8=yes", "maildir:/b", "INBOX", "all"},
        {"doveadm", "deduplicate", "-u", kUser, "mailbox", "INBOX"},
        {"doveadm", "deduplicate", "-u", kUser, "mailbox", "Sent"},
        {"doveadm", "force-resync", "-u", kUser, "INBOX"}}},
  };
  // The sandbox is entered once and each case then sets its own replies. The journal keeps
  // growing, so `before` marks where the case's calls start.
  Enter({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    const std::size_t before = Calls().size();
    sandbox_.SetState({{"replies", Replies(c.version, c.new_style)}});
    auto unreadable = Recover();
    ASSERT_TRUE(unreadable.ok()) << unreadable.error().Message();
    EXPECT_TRUE(unreadable->empty());
    const auto all = Calls();
    // Compares the full slice in order, so an extra, missing or swapped call fails: the host is
    // emptied before folders are created, and the import precedes deduplication and resync.
    EXPECT_EQ(std::vector<Argv>(all.begin() + static_cast<long>(before), all.end()), c.calls);
  }
}

TEST_F(RecoverMailboxTest, WithoutExpungeNothingIsEmptied) {
  Enter(Replies("2.3.21", false));
  ASSERT_TRUE(Recover(false).ok());
  EXPECT_EQ(CountCalls({"doveadm", "-o", "mail_location=maildir:/h:UTF-8", "expunge"}), 0u);
  EXPECT_EQ(CountCalls({"doveadm", "deduplicate"}), 2u);
}

TEST_F(RecoverMailboxTest, ExistingFolderOtherThanTheSkippedOneFails) {
  json replies = Replies("2.3.21", false);
  // The skipped folder's create gets the same exit 65, so only the folder name can make the
  // difference.
  replies["doveadm -o mail_location=maildir:/h:UTF-8 mailbox create -u a@example.com Archive"] =
      Out("exists", 65);
  Enter(replies);
  auto result = Recover();
  ASSERT_FALSE(result.ok());
  // rfind from position 0 can match only at the start, which makes this a prefix test; the command
  // text that follows is left open.
  EXPECT_EQ(result.error().Message().rfind("createMailbox failed: create failed: Command '", 0), 0u)
      << result.error().Message();
  EXPECT_NE(result.error().Message().find("failed with 'exit status 65'. Output: exists"),
            std::string::npos);
  EXPECT_EQ(CountCalls({"doveadm", "import"}), 0u);
}

TEST_F(RecoverMailboxTest, UnreadableMessagesAreReturnedOnceAndTheRunGoesOn) {
  json replies = Replies("2.3.21", false);
  // Two error lines name one file. Status 75 alone would fail the run; the zlib.read lines are
  // what let it go on.
  replies["doveadm import -u a@example.com maildir:/b:UTF-8 INBOX all"] =
      Out("doveadm(a@example.com): Error: zlib.read(/b/cur/1.eml): corrupt input\n"
          "doveadm(a@example.com): Error: zlib.read(/b/cur/1.eml): corrupt input\n",
          75);
  Enter(replies);
  auto result = Recover();
  ASSERT_TRUE(result.ok()) << result.error().Message();
  EXPECT_EQ(*result, std::vector<std::string>{"/b/cur/1.eml"});
  EXPECT_EQ(CountCalls({"doveadm", "deduplicate"}), 2u);
  EXPECT_EQ(CountCalls({"doveadm", "force-resync"}), 1u);

  // Status 75 without such a message is an ordinary failure.
  replies["doveadm import -u a@example.com maildir:/b:UTF-8 INBOX all"] = Out("busy", 75);
  sandbox_.SetState({{"replies", replies}});
  result = Recover();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Message().rfind("importMailboxes failed: Command '", 0), 0u)
      << result.error().Message();
}

TEST_F(RecoverMailboxTest, DeduplicationIsRetriedOnceOnATemporaryFailure) {
  json replies = Replies("2.3.21", false);
  const std::string call = "doveadm deduplicate -u a@example.com mailbox Sent";
  // The array is used up call by call: the first attempt on Sent gets 75, the second 0, hence two
  // calls.
  replies[call] = json::array({Out("", 75), Out("")});
  Enter(replies);
  ASSERT_TRUE(Recover().ok());
  EXPECT_EQ(CountCalls({"doveadm", "deduplicate", "-u", kUser, "mailbox", "Sent"}), 2u);

  // A single reply answers every call, so the retry fails too and the temporary error reaches the
  // caller.
  replies[call] = Out("", 75);
  sandbox_.SetState({{"replies", replies}});
  auto result = Recover();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Message(),
            "deduplicateMailbox failed: doveadm migration failed temporarily");
  EXPECT_TRUE(base::Is(result.error(), kTemporaryFailure));
  EXPECT_EQ(CountCalls({"doveadm", "force-resync"}), 1u);  // only the first run got there
}

TEST_F(RecoverMailboxTest, VersionOutputMustHaveTwoFields) {
  json replies = Replies("2.3.21", false);
  // One field only; the usual reply, such as 2.3.21 (9b53102964), has two.
  replies["dovecot --version"] = Out("2.3.21\n");
  Enter(replies);
  auto result = Recover();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Message(), "unexpected dovecot version output: 2.3.21\n");
  // The version is checked before any doveadm call, so a failure here leaves the mailbox
  // untouched.
  EXPECT_EQ(Calls().size(), 1u);
}

}  // namespace
}  // namespace agent::doveadm
