/*
 * Runs the option-file reader on real files under a temporary root, with shell scripts as the
 * server program; include expansion and the program search are also called directly. A test writes
 * its files, decides which programs the reduced PATH holds, calls the reader and checks the
 * getters and the filled client. Problems that the reader only logs are checked through
 * LogCapture, which has to exist before the call. A test that checks values filled into `client_`
 * without faking a program must configure both a data directory and a socket, or the reader stops
 * early and leaves `client_` alone.
 */
#include "agents/core/db/mysql_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "agents/base/log.h"
#include "agents/base/testing/log_capture.h"
#include "agents/base/testing/temp_dir.h"
#include "agents/core/db/database_server.h"

namespace agent::core {
namespace {

using base::testing::LogCapture;
using base::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the message through base::FormatLogValue, so the expected text carries the same escaping as
// a log line. Callers match it as a substring, whatever else the line holds.
std::string Logged(const char* level, const std::string& msg) {
  return std::string("level=") + level + " msg=" + base::FormatLogValue(msg, true);
}

// Roots the reader in a temporary directory and puts only `bin` on the search path, so each
// test decides which server program exists.
class MysqlConfigTest : public ::testing::Test {
 protected:
  // PATH belongs to the whole process, so the old value is kept for TearDown; an unset PATH is
  // remembered, and later restored, as an empty one.
  void SetUp() override {
    const char* path = std::getenv("PATH");
    old_path_ = path != nullptr ? path : "";
    setenv("PATH", bin_.path().c_str(), 1);
  }
  // Without this, later tests in the same process would search the temporary directory of a
  // finished one.
  void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }

  // A stand-in server program that prints `help` for --verbose --help.
  void FakeServer(const std::string& name, const std::string& help, int status = 0) {
    // cat is named by its full path because PATH holds only `bin_`. The quoted 'EOF' stops the
    // shell from expanding anything in `help`, and a non-empty `help` must end in a newline so
    // that the closing EOF stands on a line of its own.
    ASSERT_TRUE(bin_.Write(
        name, "#!/bin/sh\n/bin/cat <<'EOF'\n" + help + "EOF\nexit " + std::to_string(status) + "\n",
        0755));
  }

  // Takes a path relative to the root. An Error converts to true when it holds a failure, so
  // EXPECT_FALSE here, like ASSERT_FALSE in the tests, means the call succeeded.
  std::string Expand(const std::string& rel) {
    exec::StringWriter out;
    EXPECT_FALSE(ReadMysqlConfigWithIncludes(fs_, root_.path(), root_.Join(rel), out));
    return out.str();
  }

  base::OsFileSystem fs_;
  TempDir root_;
  TempDir bin_;
  MysqlDConfig config_;
  DatabaseServer client_;
  std::string old_path_;
};

// With no files both values are missing, so the program's output supplies them. The first datadir
// line has several words after the name and "socket-extra" is another name, so neither may provide
// a value; the trailing slash of the real one is kept.
TEST_F(MysqlConfigTest, NoFilesLetsTheServerProgramDecide) {
  FakeServer("mariadbd",
             "datadir  with three fields\n"
             "socket                /run/fake/mysqld.sock\n"
             "datadir               /var/lib/fake/\n"
             "socket-extra          ignored\n");
  LogCapture log;
  ASSERT_FALSE(ReadMysqlConfig(fs_, root_.path(), config_, client_));
  EXPECT_EQ(config_.GetDataDir(), "/var/lib/fake/");
  EXPECT_EQ(config_.GetSocket(), "/run/fake/mysqld.sock");
  for (const char* name : {"etc/my.cnf", "etc/mysql/my.cnf", "root/.my.cnf"}) {
    const std::string path = root_.Join(name);
    EXPECT_THAT(log.Text(),
                HasSubstr(Logged("info", "failed to read mysql config from " + path + ": open " +
                                             path + ": no such file or directory")));
  }
}

// Only the socket is missing, yet both answers of the program are stored. They go to [mariadbd],
// which the getters consult before [mysqld], so /help/data hides /conf/data while the value read
// from the file stays in its own section.
TEST_F(MysqlConfigTest, HelpOutputReplacesConfiguredDataDir) {
  FakeServer("mysqld", "datadir /help/data\nsocket /help/sock\n");
  ASSERT_TRUE(root_.Write("etc/my.cnf", "[mysqld]\ndatadir=/conf/data\n"));
  ASSERT_FALSE(ReadMysqlConfig(fs_, root_.path(), config_, client_));
  EXPECT_EQ(config_.GetDataDir(), "/help/data");
  EXPECT_EQ(config_.GetSocket(), "/help/sock");
  EXPECT_EQ(config_.mysqld.data_dir, "/conf/data");
}

// The output must name both settings: one alone is an error, as is a non-zero exit, which is
// reported with the command, its status and what it printed.
TEST_F(MysqlConfigTest, HelpOutputFailures) {
  struct Case {
    std::string help;
    int status;
    std::string want;
  };
  const Case cases[] = {
      {"socket /s\n", 0, "datadir field not found in mysqld help output"},
      {"datadir /d\n", 0, "socket field not found in mysqld help output"},
      {"boom\n", 1,
       "Command execution failed: Command '" + bin_.Join("mysqld") +
           " --verbose --help' failed with 'exit status 1'. Output: boom\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    FakeServer("mysqld", c.help, c.status);
    // A fresh config for each case, so that nothing stored by an earlier one can decide whether
    // the program is asked.
    MysqlDConfig config;
    EXPECT_EQ(ReadMysqlConfig(fs_, root_.path(), config, client_).Message(), c.want);
  }
}

TEST_F(MysqlConfigTest, NoServerProgramMeansRemoteServer) {
  // Set beforehand to show that this path does not overwrite the caller's values.
  client_.user = "kept";
  LogCapture log;
  ASSERT_FALSE(ReadMysqlConfig(fs_, root_.path(), config_, client_));
  EXPECT_EQ(client_.user, "kept");
  EXPECT_THAT(log.Text(),
              HasSubstr(Logged("warning",
                               "Neither mysqld nor mariadbd found alongside no socket/datadir in "
                               "config. Assuming remote server setup. (No server program is on "
                               "this machine and the configuration names no socket or data "
                               "directory: the database is taken to be on another host.)")));
}

// Files merge key by key: /last replaces /first, but /sock from the first file survives because
// the last file sets no socket. Section and key names match in any letter case, as [MariaDB], User
// and DATADIR show.
TEST_F(MysqlConfigTest, LaterFileWinsAndGettersFollowTheirOrder) {
  ASSERT_TRUE(root_.Write("etc/my.cnf",
                          "[mysqld]\ndatadir=/first\nsocket=/sock\n"
                          "[MariaDB]\nport=3307\nhost=maria-host\n"
                          "[mariadbd]\nport=3308\nhost=mariadbd-host\n"));
  ASSERT_TRUE(root_.Write("etc/mysql/my.cnf", "[client]\nUser = backup\npassword = 'se cret'\n"));
  ASSERT_TRUE(root_.Write("root/.my.cnf", "[mysqld]\nDATADIR=/last\n"));
  ASSERT_FALSE(ReadMysqlConfig(fs_, root_.path(), config_, client_));
  EXPECT_EQ(config_.GetDataDir(), "/last");
  EXPECT_EQ(config_.GetSocket(), "/sock");
  EXPECT_EQ(config_.GetPort(), "3307");           // [mariadb] before [mariadbd]
  EXPECT_EQ(config_.GetHost(), "mariadbd-host");  // [mariadbd] before [mariadb]
  // The [client] user does not count here: only [mysqld] and [mariadbd] are consulted, and neither
  // sets one.
  EXPECT_EQ(config_.GetSystemUser(), "mysql");
  EXPECT_EQ(client_.user, "backup");
  EXPECT_EQ(client_.password, "se cret");
  // [client] has no host or port, so these come from the getters' fallback sections.
  EXPECT_EQ(client_.host, "mariadbd-host");
  EXPECT_EQ(client_.port, "3307");
}

// The values the server's clients read from the same file (the full rules: option_file_test).
TEST_F(MysqlConfigTest, ValueSyntax) {
  // Outside quotes "#" starts a comment even without a blank before it, while ";" inside a value
  // is plain text. Within double quotes "#" is text and a backslash escapes the next character, so
  // the file's b\\c is read as b\c.
  ASSERT_TRUE(root_.Write("etc/my.cnf",
                          "[mysqld]\n"
                          "datadir = /data#a comment\n"
                          "socket = \"/quoted.sock\" # comment\n"
                          "pid-file = \"/a # b\\\\c.pid\"\n"
                          "log-error=/x ;not a comment\n"
                          "user='it''s'\n"
                          "[client]\n"
                          "password = \"p\\\"w'd # \\\\\"\n"));
  ASSERT_FALSE(ReadMysqlConfig(fs_, root_.path(), config_, client_));
  EXPECT_EQ(config_.mysqld.data_dir, "/data");
  EXPECT_EQ(config_.mysqld.socket, "/quoted.sock");
  EXPECT_EQ(config_.mysqld.pid_file, "/a # b\\c.pid");
  EXPECT_EQ(config_.mysqld.log_error, "/x ;not a comment");
  // Only the outer quotes are removed; the doubled quote inside stays doubled.
  EXPECT_EQ(config_.mysqld.user, "it''s");
  EXPECT_EQ(client_.password, "p\"w'd # \\");
}

// The bare key is dropped during expansion and the rest of its file still counts. With a comment
// behind it the line gets as far as the merge, which then rejects the whole file, so socket=/x is
// lost too.
TEST_F(MysqlConfigTest, KeyWithoutValueIsDroppedButWithCommentBreaksTheFile) {
  ASSERT_TRUE(root_.Write("etc/my.cnf", "[mysqld]\nskip-name-resolve\ndatadir=/d\nsocket=/s\n"));
  ASSERT_TRUE(root_.Write("etc/mysql/my.cnf", "[mysqld]\nskip-name-resolve # why\nsocket=/x\n"));
  LogCapture log;
  ASSERT_FALSE(ReadMysqlConfig(fs_, root_.path(), config_, client_));
  EXPECT_EQ(config_.GetDataDir(), "/d");
  EXPECT_EQ(config_.GetSocket(), "/s");  // the second file contributed nothing
  EXPECT_THAT(log.Text(), HasSubstr(Logged("info", root_.Join("etc/my.cnf") +
                                                       ": skipped line w/o key-value pair: "
                                                       "skip-name-resolve")));
  EXPECT_THAT(log.Text(), HasSubstr(Logged("info", "failed to merge mysql config from " +
                                                       root_.Join("etc/mysql/my.cnf") +
                                                       ": key-value delimiter not found on "
                                                       "line 2")));
}

// client.cnf comes before server.cnf although it was written later, and README is skipped for its
// name. The text is spliced in at the directive, so sections run on across files: host=h falls
// under [client], and port=1 after the directive falls under [mysqld].
TEST_F(MysqlConfigTest, IncludeDirExpandsCnfFilesInNameOrderInPlace) {
  ASSERT_TRUE(root_.Write("etc/my.cnf", "[client]\nuser=a\n!includedir /etc/my.cnf.d\nport=1\n"));
  ASSERT_TRUE(root_.Write("etc/my.cnf.d/server.cnf", "[mysqld]\ndatadir=/d\n"));
  ASSERT_TRUE(root_.Write("etc/my.cnf.d/client.cnf", "host=h\n"));
  ASSERT_TRUE(root_.Write("etc/my.cnf.d/README", "not read\n"));
  EXPECT_EQ(Expand("etc/my.cnf"), "[client]\nuser=a\nhost=h\n[mysqld]\ndatadir=/d\nport=1\n");
}

// A line is at most 64 KiB - 1 bytes counted with the "\r" of a "\r\n" end; the expansion stops
// before a longer one.
TEST_F(MysqlConfigTest, ExpansionTakesCrLfLinesAndStopsBeforeAnOverlongOne) {
  // "#" plus 65533 "x" plus "\r" makes 65535 bytes, exactly the limit; the one extra "x" in b.cnf
  // makes 65536.
  const std::string longest = "#" + std::string(64 * 1024 - 3, 'x');
  ASSERT_TRUE(root_.Write("etc/a.cnf", "[client]\r\nuser=a\r\n" + longest + "\r\nport=1"));
  // Line ends come out as "\n", and the last line gains the one it lacked.
  EXPECT_EQ(Expand("etc/a.cnf"), "[client]\nuser=a\n" + longest + "\nport=1\n");
  ASSERT_TRUE(root_.Write("etc/b.cnf", "[client]\r\n" + longest + "x\r\nport=1\n"));
  EXPECT_EQ(Expand("etc/b.cnf"), "[client]\n");
}

// "extra.cnf" is found beside the including file in etc/mysql, "/etc/abs.cnf" under the root. The
// three bad directives each leave a warning, and the expansion still succeeds.
TEST_F(MysqlConfigTest, IncludePaths) {
  ASSERT_TRUE(root_.Write("etc/mysql/my.cnf",
                          "!include extra.cnf\n"
                          "!include /etc/abs.cnf\n"
                          "!include /etc/with blank.cnf\n"
                          "!include /etc/missing.cnf\n"
                          "!includedir /etc/nodir\n"));
  ASSERT_TRUE(root_.Write("etc/mysql/extra.cnf", "[a]\nk=relative\n"));
  ASSERT_TRUE(root_.Write("etc/abs.cnf", "k=absolute\n"));
  LogCapture log;
  EXPECT_EQ(Expand("etc/mysql/my.cnf"), "[a]\nk=relative\nk=absolute\n");
  const std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr(Logged("warning",
                                     "failed to process !include directive: invalid format: "
                                     "!include /etc/with blank.cnf")));
  const std::string missing = root_.Join("etc/missing.cnf");
  EXPECT_THAT(text, HasSubstr(Logged("warning", "failed to read included file " + missing +
                                                    ": failed to read: open " + missing +
                                                    ": no such file or directory")));
  EXPECT_THAT(text, HasSubstr("failed to read includedir " + root_.Join("etc/nodir")));
}

TEST_F(MysqlConfigTest, IncludeCycleEnds) {
  ASSERT_TRUE(root_.Write("etc/my.cnf", "[x]\n!include my.cnf\n"));
  LogCapture log;
  const std::string text = Expand("etc/my.cnf");
  EXPECT_THAT(log.Text(), HasSubstr("includes nested deeper than 16"));
  // Eight characters are two copies of "[x]\n": the file's own and at least one nested expansion,
  // kept although the depth limit was hit.
  EXPECT_EQ(text.substr(0, 8), "[x]\n[x]\n");
}

TEST_F(MysqlConfigTest, ServerProgramSearch) {
  base::OsFileSystem fs;
  // Only a mysqld_safe on the path: the probe looks beside it.
  ASSERT_TRUE(bin_.Write("mysqld_safe", "#!/bin/sh\n", 0755));
  // Without the execute bit this candidate is passed over, and the probe goes on to sbin.
  ASSERT_TRUE(bin_.Write("bin/mysqld", "not executable", 0644));
  ASSERT_TRUE(bin_.Write("sbin/mariadbd", "#!/bin/sh\n", 0755));
  auto app = GetMysqldApp(fs);
  ASSERT_TRUE(app.ok()) << app.error().Message();
  EXPECT_EQ(*app, bin_.Join("sbin/mariadbd"));

  // A server program directly on the path wins over the probe beside mysqld_safe.
  FakeServer("mariadbd", "");
  EXPECT_EQ(*GetMysqldApp(fs), bin_.Join("mariadbd"));

  // This directory is empty, so there is neither a server program nor a mysqld_safe to look
  // beside.
  setenv("PATH", root_.path().c_str(), 1);
  EXPECT_EQ(GetMysqldApp(fs).error().Message(), "mysqld/mariadbd binary not found");
}

}  // namespace
}  // namespace agent::core
