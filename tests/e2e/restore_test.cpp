// quill-agent restore as its caller runs it ("/bin/bash -c '... 2>&1'"), in a private mount
// namespace whose /home and /etc are the test's own, with the panel stand-ins: the request comes
// in base64, the metadata archive is a gzip-compressed tar, and the run leaves no mount behind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agents/base/testing/temp_dir.h"
#include "agents/core/testing/event_summaries.h"
#include "platform/panel/testing/panel_sandbox.h"

namespace {

namespace stdfs = std::filesystem;
using agent::core::testing::EventSummaries;
using nlohmann::json;
using panel_testing::JsonReply;
using panel_testing::PanelSandbox;
using panel_testing::WhmOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteText(const std::string& path, const std::string& text) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << text;
}

std::string Base64(const std::string& text) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < text.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(text[i]) << 16) |
                       (static_cast<unsigned char>(text[i + 1]) << 8) |
                       static_cast<unsigned char>(text[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (i < text.size()) {
    unsigned v = static_cast<unsigned char>(text[i]) << 16;
    if (i + 1 < text.size()) v |= static_cast<unsigned char>(text[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < text.size() ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

const char kMeta[] =
    R"({"timestamp":1,"unmappedDBs":[],"accounts":{"1001":{"domain":"alice.test",)"
    R"("homeDir":"/home/alice","subDomains":[],"domainsData":{},"filters":[],"owner":"root",)"
    R"("dbs":[],"id":"1001","name":"alice","addonDomains":[],"emails":[],"gid":1001}},)"
    R"("cpanel":{"version":"11.110"},"dbServers":{}})";

class RestoreE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(::mount("tmpfs", "/home", "tmpfs", 0, nullptr), 0);
    const std::string layers = tmp_ / "layers";
    stdfs::create_directories(layers);
    ASSERT_EQ(::mount("tmpfs", layers.c_str(), "tmpfs", 0, nullptr), 0);
    stdfs::create_directories(layers + "/upper");
    stdfs::create_directories(layers + "/work");
    const std::string options =
        "lowerdir=/etc,upperdir=" + layers + "/upper,workdir=" + layers + "/work";
    ASSERT_EQ(::mount("overlay", "/etc", "overlay", 0, options.c_str()), 0);

    mount_ = tmp_ / "backup";
    for (const char* d : {"dev", "proc", "sys"}) stdfs::create_directories(mount_ + "/" + d);
    WriteText(mount_ + "/home/alice/public_html/index.html", "backup index");
    WriteText(mount_ + "/home/alice/public_html/gone.html", "deleted after the backup");
    WriteText(tmp_ / "meta/metadata.json", kMeta);
    stdfs::create_directories(mount_ + "/home");
    ASSERT_EQ(std::system(("tar -czf '" + mount_ + "/home/metadata.json' -C '" + tmp_.path() +
                           "/meta' metadata.json")
                              .c_str()),
              0);
    WriteText(mount_ + "/etc/my.cnf", "[mysqld]\ndatadir=/var/lib/mysql\n[client]\nuser=root\n");
    WriteText(mount_ + "/var/cpanel/mysql/remote_profiles/profiles.json",
              R"({"localhost":{"active":1,"mysql_host":"localhost","mysql_port":"3306",)"
              R"("mysql_user":"root","mysql_pass":"secret"}})");

    const json replies = {
        {"whmapi1 version --output=json", JsonReply(WhmOk({{"version", "11.110.0.5"}}))},
        {"whmapi1 listaccts --output=json",
         JsonReply(WhmOk({{"acct", {{{"user", "alice"}, {"uid", "1001"}}}}}))},
        {"whmapi1 remote_mysql_read_profiles --output=json",
         JsonReply(WhmOk({{"localhost",
                           {{"active", 1},
                            {"mysql_host", "localhost"},
                            {"mysql_port", "3306"},
                            {"mysql_user", "root"},
                            {"mysql_pass", "secret"}}}}))},
    };
    PanelSandbox::Options opts;
    opts.passwd = "root:x:0:0::/root:/bin/bash\nalice:x:1001:1001::/home/alice:/bin/bash\n";
    opts.group = "root:x:0:\nalice:x:1001:\n";
    ASSERT_EQ(sandbox_.Enter({{"replies", replies}}, opts), "");
    stdfs::create_directories("/home/alice/public_html");
  }

  // The namespace stays with the test program: its mounts go with the test.
  void TearDown() override {
    for (const std::string& m : {std::string("/etc"), std::string("/home"), tmp_ / "layers"}) {
      ::umount2(m.c_str(), MNT_DETACH);
    }
  }

  // Runs the agent; its exit status.
  int Restore(const std::string& request) {
    stdfs::create_directories(tmp_ / "host-tmp");
    const std::string cmd = std::string(QUILL_AGENT_PATH) + " restore --mount-point '" + mount_ +
                            "' --arguments '" + Base64(request) + "' --tmp-path '" +
                            (tmp_ / "host-tmp") + "' --event-log-path '" + events_ +
                            "' --log-output '" + log_ + "' 2>&1";
    const int status = std::system(("/bin/bash -c \"" + cmd + "\"").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Mounts at or below the backup's mount point.
  std::vector<std::string> MountsBelowBackup() {
    std::vector<std::string> found;
    std::ifstream in("/proc/self/mounts");
    std::string device, target;
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      fields >> device >> target;
      if (target.starts_with(mount_)) found.push_back(target);
    }
    return found;
  }

  agent::base::testing::TempDir tmp_;
  std::string mount_;
  std::string events_ = tmp_ / "events.log";
  std::string log_ = tmp_ / "restore.log";
  PanelSandbox sandbox_;
};

TEST_F(RestoreE2eTest, FilesComeBackAndNothingIsLeftMounted) {
  WriteText("/home/alice/public_html/index.html", "damaged");
  ASSERT_EQ(Restore(R"({"1001":{"files":["public_html"]}})"), 0) << ReadText(log_);
  EXPECT_EQ(ReadText("/home/alice/public_html/index.html"), "backup index");
  EXPECT_THAT(EventSummaries(events_),
              ElementsAre("restore started", "read_metadata started", "read_metadata completed",
                          "restore_files started", "restore_files completed",
                          "stop_database_server started", "stop_database_server completed",
                          "restore completed"));
  EXPECT_THAT(ReadText(log_), HasSubstr("Restore successful"));
  EXPECT_THAT(MountsBelowBackup(), ElementsAre());
}

TEST_F(RestoreE2eTest, AFailedValidationFailsTheRunEvent) {
  ASSERT_EQ(Restore(R"({"1001":{"domains":["other.test"]}})"), 1);
  EXPECT_THAT(ReadText(log_),
              HasSubstr("parameter validation failed: other.test domain not found in account "
                        "alice"));
  const auto events = EventSummaries(events_);
  ASSERT_FALSE(events.empty());
  EXPECT_THAT(events.back(), HasSubstr("restore failed"));
  EXPECT_THAT(MountsBelowBackup(), ElementsAre());
}

TEST_F(RestoreE2eTest, AnUnsafeSuffixIsRefusedBeforeAnythingRuns) {
  ASSERT_EQ(Restore(R"({"1001":{"database_suffix":"x; DROP"}})"), 1);
  EXPECT_THAT(ReadText(log_),
              HasSubstr("unmarshal failed: wrong format of the 'database_suffix' received"));
  EXPECT_FALSE(stdfs::exists(events_) && !EventSummaries(events_).empty());
}

}  // namespace
