// The mailbox restore of one Plesk site against the `plesk`, doveadm and dovecot stand-ins, with
// the static stand-in as mail_auth_view inside a backup root it runs chrooted in.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>

#include "agents/base/testing/log_capture.h"
#include "agents/base/testing/temp_dir.h"
#include "agents/core/freeze/testing/event_summaries.h"
#include "agents/plesk/mailbox_restore.h"
#include "agents/plesk/testing/restore_metadata.h"
#include "tests/panel/testing/panel_sandbox.h"

namespace agent::plesk {
namespace {

using nlohmann::json;
using Argv = std::vector<std::string>;

constexpr char kSecret[] = "$5$s3cretHash";

json Out(const std::string& text, int exit = 0) { return {{"stdout", text}, {"exit", exit}}; }

// Each test gets a sandbox whose tools answer from a JSON state and write their calls to a
// journal, a backup root holding the viewer, and an event log. A test sets the state, calls
// Recover and reads the journal, so what is checked is which calls were made, in what order and
// with which arguments.
class MailboxRestore : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("PATH", "/sbin:/bin:/usr/sbin:/usr/bin", 1);
    panel_testing::PanelSandbox::Options options;
    options.tools = "plesk doveadm dovecot";
    ASSERT_EQ(sandbox_.Enter(State(0), options), "");
    // The viewer runs chrooted in the backup: it finds its state through a bind at the same path.
    namespace stdfs = std::filesystem;
    const std::string viewer = mount_point() + kMailAuthView;
    stdfs::create_directories(stdfs::path(viewer).parent_path());
    stdfs::copy_file(TARVO_PANEL_STANDIN, viewer);
    const std::string inside = mount_point() + sandbox_.Dir();
    stdfs::create_directories(inside);
    // A bind shows the live directory, so replies set later reach the viewer and its calls land in
    // the same journal as those of the other tools. A symbolic link would not do: inside the
    // chroot it would be resolved against the new root.
    ASSERT_EQ(::mount(sandbox_.Dir().c_str(), inside.c_str(), nullptr, MS_BIND, nullptr), 0);
    auto events = ovra::NewEventLogger(fs_, "Velmora Brisk Agent", &version_, "PLESK", "18.0",
                                       tmp_.path() + "/events.log");
    ASSERT_TRUE(events.ok());
    events_ = std::move(*events);
  }
  // Runs before the members are destroyed, so the temporary tree no longer has the sandbox
  // directory mounted in it by then. It is also called when SetUp failed before the mount; the
  // unmount then fails and its result is ignored.
  void TearDown() override { ::umount2((mount_point() + sandbox_.Dir()).c_str(), MNT_DETACH); }

  std::string mount_point() const { return tmp_.path() + "/backup"; }

  json State(int viewer_exit, const std::string& host_mailboxes = "") {
    return {
        {"replies",
         {{"mail_auth_view", Out("| address | flags | password |\n| jimbob@alpha.test | | other |\n"
                                 "| BOB@alpha.test | E | " +
                                     std::string(kSecret) + " |\n",
                                 viewer_exit)},
          {"plesk bin mail -l", Out(host_mailboxes)},
          {"plesk *", Out("")},
          {"dovecot --version", Out("2.3.19 (9b53102964)\n")},
          {"doveadm *", Out("")}}}};
  }

  MailboxesRestored Recover(const std::optional<std::vector<std::int32_t>>& ids,
                            std::int64_t domain) {
    const MailboxRestoreContext run{mount_point(), "/var/qmail/mailnames", events_.get()};
    return RecoverMailboxes(run, ids, metadata_.Customers.at("5").Webspaces.at("7"), domain, false);
  }
  // The calls of one tool.
  std::vector<Argv> Calls(const std::string& tool) {
    std::vector<Argv> out;
    for (const Argv& call : sandbox_.Journal()) {
      if (call[0] == tool) out.push_back(call);
    }
    return out;
  }
  std::string JournalText() {
    std::ifstream in(sandbox_.Dir() + "/journal");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  panel_testing::PanelSandbox sandbox_;
  base::OsFileSystem fs_;
  base::testing::TempDir tmp_;
  ovra::VersionInfo version_{"1.0", "1", "", "", ""};
  // Declared after `fs_` and `version_`, which the logger is built with, and therefore destroyed
  // before them.
  std::unique_ptr<ovra::EventLogger> events_;
  Metadata metadata_ = testing::RestoreMetadata();
};

TEST_F(MailboxRestore, MissingMailboxIsCreatedWithTheBackupsPasswordInItsEnvironment) {
  base::testing::LogCapture log;
  MailboxesRestored r = Recover(std::vector<std::int32_t>{}, 7);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.restored, 1u);
  EXPECT_EQ(Calls("mail_auth_view").size(), 1u);
  // The whole order is fixed: list the host's mailboxes, create the missing one, repair it. The
  // password argument is empty and the last entry names the variable without its value; the quota
  // is the metadata's number with "B" for bytes.
  EXPECT_EQ(Calls("plesk"), (std::vector<Argv>{
                                {"plesk", "bin", "mail", "-l"},
                                {"plesk", "bin", "mail", "--create", "bob@alpha.test", "-passwd",
                                 "", "-passwd_type", "encrypted", "-mailbox", "true", "-mbox_quota",
                                 "1048576B", "$PSA_CRYPTED_PASSWORD"},
                                {"plesk", "repair", "mail", "bob@alpha.test"},
                            }));
  const std::vector<Argv> doveadm = Calls("doveadm");
  ASSERT_FALSE(doveadm.empty());
  // The import has to write to the host's directory, not to the one below the mount point.
  EXPECT_EQ(doveadm[0][2],
            "mail_location=maildir:/var/qmail/mailnames/alpha.test/bob/Maildir:UTF-8");
  // Searched as raw text, so the secret would be found in any field of any recorded call.
  EXPECT_EQ(JournalText().find("s3cret"), std::string::npos);
  EXPECT_EQ(log.Text().find("s3cret"), std::string::npos);
  EXPECT_EQ(core::testing::EventSummaries(tmp_.path() + "/events.log"),
            (std::vector<std::string>{"restore_mailboxes started", "restore_mailboxes completed"}));
}

TEST_F(MailboxRestore, APasswordWithBarsAndBlanksIsHandedOverWhole) {
  // The tool writes what it got in its environment where the test can read it.
  const std::string got = tmp_.path() + "/password";
  json state = State(0);
  state["replies"]["mail_auth_view"] =
      Out("| address | flags | password |\n| bob@alpha.test |  | pa|ss word  |\n");
  // printf with %s adds no line end, so the file holds the exact bytes of the variable and can be
  // compared whole.
  state["replies"]["plesk bin mail --create *"] = {
      {"effects", {{{"run", {"sh", "-c", "printf %s \"$PSA_PASSWORD\" > '" + got + "'"}}}}}};
  sandbox_.SetState(state);
  MailboxesRestored r = Recover(std::vector<std::int32_t>{}, 7);
  ASSERT_FALSE(r.err) << r.err.Message();
  std::ifstream in(got);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
            "pa|ss word");
  // Call 1 is the creation, after the listing, and its argument 8 is the value of "-passwd_type".
  // The blank flags cell holds no "E", hence "plain".
  EXPECT_EQ(Calls("plesk").at(1).at(8), "plain");
}

TEST_F(MailboxRestore, ExistingMailboxKeepsItsPasswordAndGetsTheMessages) {
  sandbox_.SetState(State(0, "bob@alpha.test    mailbox\n"));
  MailboxesRestored r = Recover(std::vector<std::int32_t>{20}, 7);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.restored, 1u);
  EXPECT_TRUE(Calls("mail_auth_view").empty());
  // Only the listing and the repair are left.
  EXPECT_EQ(Calls("plesk").size(), 2u);
  EXPECT_FALSE(Calls("doveadm").empty());
}

TEST_F(MailboxRestore, AMailboxOfAnotherSiteIsPassedOver) {
  // Id 21 is not among the mailboxes of site 7, so the list of addresses stays empty and the
  // restore returns before the host's mailboxes are listed.
  MailboxesRestored r = Recover(std::vector<std::int32_t>{21}, 7);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.restored, 0u);
  EXPECT_TRUE(sandbox_.Journal().empty());
  // Without ids the restore ends even before the metadata is read.
  r = Recover(std::nullopt, 7);
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(sandbox_.Journal().empty());
}

TEST_F(MailboxRestore, AFailingViewerNeverShowsItsOutput) {
  base::testing::LogCapture log;
  sandbox_.SetState(State(1));
  MailboxesRestored r = Recover(std::vector<std::int32_t>{}, 7);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.restored, 0u);
  // The secret was in the output of the failed run, so it must be missing from the error, the log
  // and the event file alike.
  EXPECT_EQ(r.err.Message().find("s3cret"), std::string::npos) << r.err.Message();
  EXPECT_EQ(log.Text().find("s3cret"), std::string::npos);
  std::ifstream events(tmp_.path() + "/events.log");
  const std::string text((std::istreambuf_iterator<char>(events)),
                         std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  // Shows that the event was written; without this, an empty or unreadable file would pass the
  // search above.
  EXPECT_NE(text.find("5002001004"), std::string::npos);
}

}  // namespace
}  // namespace agent::plesk
