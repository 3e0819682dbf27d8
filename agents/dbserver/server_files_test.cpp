/*
 * Runs the passwd look-up, the log diagnostics and the AIO check on small files written to a
 * temporary directory, through the real file system class. Log output is caught by a LogCapture
 * that lives only for its block, so each check sees the lines of its own call. Several checks
 * compare whole messages, so a reworded error in server_files.cpp must be changed here too.
 */
#include "agents/dbserver/server_files.h"

#include <gtest/gtest.h>

#include "agents/base/testing/log_capture.h"
#include "agents/base/testing/temp_dir.h"

namespace agent::dbserver {
namespace {

TEST(LookupMysqlUserInBackup, FirstMysqlLineWins) {
  struct Case {
    const char* name;
    std::string passwd;
    std::string want;  // "uid:gid" or the error text (root replaced by @)
  };
  // The cases cover a match after leading blanks, a longer name that merely starts with mysql, and
  // a failure for each id, whose message must say which of the two was bad.
  const Case cases[] = {
      {"plain", "root:x:0:0::/root:/bin/bash\nmysql:x:107:113::/nonexistent:/bin/false\n",
       "107:113"},
      {"leading blanks", "  mysql:x:27:27::/var/lib/mysql:/sbin/nologin\n", "27:27"},
      {"longer name first", "mysqlx:x:5:5::/:/bin/false\nmysql:x:6:7::/:/bin/false\n", "6:7"},
      {"no such user", "root:x:0:0::/root:/bin/bash\n", "mysql user not found in @/etc/passwd"},
      {"too few fields", "mysql:x:107\n",
       "mysql user line of @/etc/passwd has fewer than four fields"},
      {"not a number", "mysql:x:abc:1::/:/bin/false\n",
       "the user id of the mysql user in @/etc/passwd is no number: strconv.ParseInt: parsing "
       "\"abc\": invalid syntax"},
      {"group not a number", "mysql:x:1:-::/:/bin/false\n",
       "the group id of the mysql user in @/etc/passwd is no number: strconv.ParseInt: parsing "
       "\"-\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::TempDir dir;
    ASSERT_TRUE(dir.Write("etc/passwd", c.passwd));
    base::OsFileSystem fs;
    auto ids = LookupMysqlUserInBackup(fs, dir.path());
    // Ids and error text are folded into one string, so a single comparison covers success and
    // failure.
    std::string got = ids ? std::to_string(ids->first) + ":" + std::to_string(ids->second)
                          : ids.error().Message();
    std::string want = c.want;
    // The directory's name differs in each run; one replacement is enough, as no expected text
    // holds more than one "@".
    if (const auto at = want.find('@'); at != std::string::npos) want.replace(at, 1, dir.path());
    EXPECT_EQ(got, want);
  }
}

TEST(LogMysqldDiagnostics, WholeLogUpTo4096BytesThenItsTail) {
  base::testing::TempDir dir;
  base::OsFileSystem fs;
  // Exactly kLogTailBytes, the largest log that is still shown whole.
  const std::string exact(4096, 'a');
  // One byte over the limit: the total is 4097, and the tail loses just the leading X.
  const std::string over = "X" + std::string(4096, 'b');
  // The tail would start inside "é" (0xC3 0xA9): it starts at the next character instead.
  const std::string cut = std::string(10, 'c') + "\xC3\xA9" + std::string(4095, 'd');
  ASSERT_TRUE(dir.Write("exact.log", exact));
  ASSERT_TRUE(dir.Write("over.log", over));
  ASSERT_TRUE(dir.Write("cut.log", cut));
  {
    base::testing::LogCapture log;
    LogMysqldDiagnostics(fs, dir.Join("exact.log"), "/usr/sbin/mariadbd", nullptr);
    EXPECT_NE(log.Text().find(dir.Join("exact.log") + " : aaaa"), std::string::npos);
    EXPECT_EQ(log.Text().find("(tail)"), std::string::npos);
  }
  {
    base::testing::LogCapture log;
    LogMysqldDiagnostics(fs, dir.Join("over.log"), "/usr/sbin/mariadbd", nullptr);
    EXPECT_NE(log.Text().find("(tail) : bbbb"), std::string::npos);
    EXPECT_NE(log.Text().find("... [total 4097 bytes]"), std::string::npos);
    EXPECT_EQ(log.Text().find("Xb"), std::string::npos);  // the temp path may hold an X
  }
  // The text has 10 + 2 + 4095 = 4107 bytes, so the last 4096 begin at the 0xA9; dropping that
  // byte leaves the 4095 letters.
  EXPECT_EQ(LogTail(cut), std::string(4095, 'd'));
  // None of the first four bytes can start a character, so the tail keeps its full length.
  EXPECT_EQ(LogTail(std::string(4100, '\x80')).size(), 4096u);
  {
    exec::LimitedBuffer err;
    (void)err.Write("InnoDB: broken");
    base::testing::LogCapture log;
    // With the log missing, the warning and the server's standard error must both appear.
    LogMysqldDiagnostics(fs, dir.Join("missing.log"), "/usr/sbin/mariadbd", &err);
    EXPECT_NE(log.Text().find("could not read the mysqld log"), std::string::npos);
    EXPECT_NE(log.Text().find("/usr/sbin/mariadbd STDERR: InnoDB: broken"), std::string::npos);
  }
}

TEST(CheckLogErrors, FindsTheNativeAioFailure) {
  base::testing::TempDir dir;
  base::OsFileSystem fs;
  // The message stands after other text and on the second line, and the line before it ends in a
  // carriage return and newline.
  ASSERT_TRUE(dir.Write("aio.log",
                        "2026 [Note] starting\r\n2026 [ERROR] [InnoDB] Cannot initialize "
                        "AIO sub-system\n"));
  ASSERT_TRUE(dir.Write("other.log", "2026 [ERROR] Aborting\n"));
  // 70 * 1024 is 71680 bytes, over the limit of 65536 for one line.
  ASSERT_TRUE(dir.Write("long.log", std::string(70 * 1024, 'x') + "\n"));
  EXPECT_TRUE(base::Is(CheckLogErrors(fs, dir.Join("aio.log")), kNativeAioError));
  // An Error that converts to false means no error, which holds for a log without the message and
  // for an absent one.
  EXPECT_FALSE(CheckLogErrors(fs, dir.Join("other.log")));
  EXPECT_FALSE(CheckLogErrors(fs, dir.Join("absent.log")));
  EXPECT_EQ(CheckLogErrors(fs, dir.Join("long.log")).Message(), "bufio.Scanner: token too long");
}

}  // namespace
}  // namespace agent::dbserver
