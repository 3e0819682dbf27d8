// RecoverMailbox against Debian's real Dovecot: a private dovecot (passwd-file users, no
// listeners) whose configuration is bound over /etc/dovecot inside a private mount namespace,
// importing a small maildir from a "backup" into a "host" mailbox.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agents/base/testing/temp_dir.h"
#include "agents/doveadm/mailbox_import.h"
#include "agents/exec/backend.h"
#include "agents/exec/run.h"

namespace agent::doveadm {
namespace {

namespace stdfs = std::filesystem;

constexpr char kDovecotUser[] = "alice";
constexpr unsigned kMailId = 65534;  // nobody: dovecot refuses mail access as root
constexpr char kDovecotEtc[] = "/etc/dovecot";

bool HaveDovecot() {
  return stdfs::exists("/usr/bin/doveadm") && stdfs::exists("/usr/sbin/dovecot");
}

// Files of the maildir folder at `dir` (its cur and new).
std::size_t Messages(const std::string& dir) {
  std::size_t n = 0;
  for (const char* sub : {"/cur", "/new"}) {
    if (!stdfs::exists(dir + sub)) continue;
    for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(dir + sub)) ++n;
  }
  return n;
}

class RealDovecotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveDovecot()) GTEST_SKIP() << "dovecot-core (doveadm, dovecot) is not installed";
    ::setenv("PATH", "/sbin:/bin:/usr/sbin:/usr/bin", 1);
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    const std::string d = dir_.path();
    ::chmod(d.c_str(), 0755);
    for (const char* sub : {"etc", "run", "state", "host/cur", "host/new", "host/tmp"}) {
      stdfs::create_directories(d + "/" + sub);
    }
    std::ofstream(d + "/etc/dovecot.conf")
        << "protocols =\nbase_dir = " << d << "/run\nstate_dir = " << d << "/state\n"
        << "log_path = " << d << "/dovecot.log\nssl = no\n"
        << "mail_location = maildir:" << host() << "\n"
        << "passdb {\n  driver = passwd-file\n  args = " << d << "/etc/users\n}\n"
        << "userdb {\n  driver = passwd-file\n  args = " << d << "/etc/users\n}\n"
        << "namespace inbox {\n  inbox = yes\n  prefix = INBOX.\n  separator = .\n}\n";
    std::ofstream(d + "/etc/users") << kDovecotUser << ":{PLAIN}unused:" << kMailId << ":"
                                    << kMailId << "::" << d << "/home::\n";
    // The backup: two messages in INBOX, one in a folder the host lacks.
    Message(backup(), "1700000001.M1P1.backup:2,S", "<1@backup>", "first");
    Message(backup(), "1700000002.M2P2.backup:2,", "<2@backup>", "second");
    Message(backup() + "/.Archive", "1700000003.M3P3.backup:2,S", "<3@backup>", "archived");
    // The host already holds one message of its own.
    Message(host(), "1700000009.M9P9.host:2,S", "<9@host>", "kept");
    auto owned = exec::RunCommand(
        "chown", {"-R", std::to_string(kMailId) + ":" + std::to_string(kMailId), backup(), host()});
    ASSERT_TRUE(owned.ok()) << owned.error().Message();

    ASSERT_EQ(::mount((d + "/etc").c_str(), kDovecotEtc, nullptr, MS_BIND, nullptr), 0);
    bound_ = true;
    // The daemon keeps its inherited descriptors: it gets the null device, not a pipe to wait on.
    auto dovecot = exec::Command("dovecot", {"-c", std::string(kDovecotEtc) + "/dovecot.conf"});
    const base::Error started = dovecot->Run();
    ASSERT_FALSE(started) << started.Message();
    running_ = true;
  }
  void TearDown() override {
    if (running_) (void)exec::Command("doveadm", {"stop"})->Run();
    if (bound_) ::umount2(kDovecotEtc, MNT_DETACH);
  }

  std::string host() const { return dir_.path() + "/host"; }
  std::string backup() const { return dir_.path() + "/backup"; }
  static void Message(const std::string& folder, const std::string& name, const std::string& id,
                      const std::string& body) {
    for (const char* sub : {"/cur", "/new", "/tmp"}) stdfs::create_directories(folder + sub);
    std::ofstream(folder + "/cur/" + name)
        << "From: a@example.com\nSubject: " << body << "\nMessage-ID: " << id << "\n\n"
        << body << "\n";
  }

  base::testing::TempDir dir_;
  bool bound_ = false;
  bool running_ = false;
};

TEST_F(RealDovecotTest, ImportsTheBackupMaildirBesideTheHostsMessages) {
  auto unreadable = RecoverMailbox(host(), backup(), "maildir", "maildir", kDovecotUser, "", false);
  ASSERT_TRUE(unreadable.ok()) << unreadable.error().Message();
  EXPECT_TRUE(unreadable->empty());
  EXPECT_EQ(Messages(host()), 3u);
  EXPECT_EQ(Messages(host() + "/.Archive"), 1u);
}

TEST_F(RealDovecotTest, ExpungeEmptiesTheHostsFoldersFirst) {
  auto unreadable = RecoverMailbox(host(), backup(), "maildir", "maildir", kDovecotUser, "", true);
  ASSERT_TRUE(unreadable.ok()) << unreadable.error().Message();
  EXPECT_EQ(Messages(host()), 2u);
  EXPECT_EQ(Messages(host() + "/.Archive"), 1u);
}

}  // namespace
}  // namespace agent::doveadm
