// The dump and client programs' command lines as the server version chooses them (a recording
// process backend; nothing runs).
#include "agents/dbserver/dump_load.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "agents/base/file_system.h"
#include "agents/base/testing/temp_dir.h"
#include "agents/core/db/db.h"
#include "agents/exec/backend.h"

namespace agent::dbserver {
namespace {

// Records each command line, the private option file's random name made fixed, with the text of
// that file as it was while the program would have run. Every command fails to start.
class RecordingBackend final : public exec::Backend {
 public:
  // Registers this object as the process backend for as long as it lives, so it has to be
  // constructed before the first command of a test is made. `root` is the host path that stands
  // for "/" in the tests, and it is put before the option file's path to read it.
  explicit RecordingBackend(std::string root) : root_(std::move(root)) {
    exec::TEST_SetBackend(this);
  }
  // Unhooks the backend, so no later test is left with a pointer to a destroyed object.
  ~RecordingBackend() override { exec::TEST_SetBackend(nullptr); }

  std::unique_ptr<exec::Cmd> Command(std::string name, std::vector<std::string> args) override {
    // Only the directory, with its trailing slash, is captured.
    // "--defaults-extra-file=/root/client-" plus twelve random characters plus ".cnf" is recorded
    // as "--defaults-extra-file=/root/client-*.cnf". An argument of any other shape is recorded
    // unchanged.
    static const std::regex kOptionFile("^--defaults-extra-file=(.*/)client-[a-z0-9]{12}\\.cnf$");
    std::string line = name;
    for (const std::string& a : args) {
      std::smatch m;
      if (std::regex_match(a, m, kOptionFile)) {
        base::OsFileSystem fs;
        // The file has to be read here, while the command is being made, because it is gone once
        // Dump or Load returns. The argument names it as seen from inside the root, hence the
        // prefix. Each command overwrites `option_file`, so after a dump and a load it holds the
        // load's text.
        auto text = base::ReadFile(fs, root_ + a.substr(a.find('=') + 1));
        option_file = text ? *text : "(unreadable: " + text.error().Message() + ")";
        line += " --defaults-extra-file=" + m[1].str() + "client-*.cnf";
      } else {
        line += " " + a;
      }
    }
    lines.push_back(line);
    // The path does not exist, so starting the command fails. `args` may be moved only now that
    // the line has been built from it.
    return std::make_unique<exec::Cmd>("/nonexistent/program", std::move(args));
  }
  // Goes through Command so that the line is recorded exactly once, then builds the command again
  // from its path and arguments to attach the context.
  std::unique_ptr<exec::Cmd> CommandContext(base::ContextPtr ctx, std::string name,
                                            std::vector<std::string> args) override {
    auto cmd = Command(std::move(name), std::move(args));
    return std::make_unique<exec::Cmd>(cmd->path, cmd->args, std::move(ctx));
  }
  // Finds any program under its own name, so the result does not depend on what the machine has
  // installed.
  base::Result<std::string> LookPath(const std::string& name) override { return name; }

  std::vector<std::string> lines;
  std::string option_file;

 private:
  std::string root_;
};

// Letters, digits and underscores stay as they are, and other ASCII characters become "@" and four
// hex digits: "-" is 0x2d, so "shop-2" gives "shop@002d2". Slashes and dots are encoded too, so a
// name cannot lead out of its directory. An empty name and one with non-ASCII bytes are errors.
TEST(DumpFileName, IsTheEncodedNameOrAnError) {
  const struct {
    std::string name;
    std::string file;  // "" for an error
  } cases[] = {
      {"shop", "shop"},
      {"shop-2", "shop@002d2"},
      {"web1_q/../../x", "web1_q@002f@002e@002e@002f@002e@002e@002fx"},
      {"..", "@002e@002e"},
      {"", ""},
      {"caf\xc3\xa9", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = DumpFileName(c.name);
    if (c.file.empty()) {
      ASSERT_FALSE(file.ok());
      EXPECT_EQ(file.error().Message(), "database name \"" + c.name + "\" has no file name");
    } else {
      ASSERT_TRUE(file.ok()) << file.error().Message();
      EXPECT_EQ(*file, c.file);
    }
  }
}

TEST(DumpAndLoadCommands, ProgramsAndArgumentsFollowTheServerVersion) {
  struct Case {
    const char* version;
    // Passed as Dump's last argument. When true, the left-out tables are expected as
    // --ignore-table options; when false, they do not appear in the command.
    bool legacy;
    const char* dump;
    const char* load;
  };
  // The dump and load programs change names at different versions: 10.11.6 pairs mysqldump with
  // mariadb, 11.0.0 still has mysqldump, and 11.4.2 has mariadb-dump. MySQL 8.0.36 keeps both old
  // names although its 8 is below MariaDB's 10.
  const Case cases[] = {
      {"10.11.6-MariaDB", false,
       "mysqldump --defaults-extra-file=/root/client-*.cnf --protocol=SOCKET "
       "--socket=/run/mysqld/mysqld.sock --triggers --single-transaction shop items cache",
       "mariadb --defaults-extra-file=/root/client-*.cnf --socket /run/mysqld/mysqld.sock "
       "--comments shop-new"},
      {"11.4.2-MariaDB-log", false,
       "mariadb-dump --defaults-extra-file=/root/client-*.cnf --protocol=SOCKET "
       "--socket=/run/mysqld/mysqld.sock --triggers --single-transaction shop items cache",
       "mariadb --defaults-extra-file=/root/client-*.cnf --socket /run/mysqld/mysqld.sock "
       "--comments shop-new"},
      {"11.0.0-MariaDB", true,
       "mysqldump --defaults-extra-file=/root/client-*.cnf --protocol=SOCKET "
       "--socket=/run/mysqld/mysqld.sock --triggers --single-transaction shop items cache "
       "--ignore-table=shop.audit --ignore-table=shop.order-items",
       "mariadb --defaults-extra-file=/root/client-*.cnf --socket /run/mysqld/mysqld.sock "
       "--comments shop-new"},
      {"10.4.32-MariaDB", true,
       "mysqldump --defaults-extra-file=/root/client-*.cnf --protocol=SOCKET "
       "--socket=/run/mysqld/mysqld.sock --triggers --single-transaction shop items cache "
       "--ignore-table=shop.audit --ignore-table=shop.order-items",
       "mysql --defaults-extra-file=/root/client-*.cnf --socket /run/mysqld/mysqld.sock "
       "--comments shop-new"},
      {"8.0.36-0ubuntu0.22.04.1", false,
       "mysqldump --defaults-extra-file=/root/client-*.cnf --protocol=SOCKET "
       "--socket=/run/mysqld/mysqld.sock --triggers --single-transaction shop items cache",
       "mysql --defaults-extra-file=/root/client-*.cnf --socket /run/mysqld/mysqld.sock "
       "--comments shop-new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    base::testing::TempDir root;
    // The socket path expected in both command lines comes from this file.
    ASSERT_TRUE(root.Write("etc/my.cnf",
                           "[mysqld]\ndatadir=/var/lib/mysql\nsocket=/run/mysqld/mysqld.sock\n"));
    ASSERT_TRUE(root.Write("root/.my.cnf", "[client]\nuser=backup\n"));
    base::OsFileSystem fs;
    // As a panel's server information completes the credentials.
    auto db = core::NewDB(fs, root.path(),
                          [](base::FileSystem&, const std::string&, core::DatabaseServer& client) {
                            // Holds the characters that matter to option file quoting. Only the
                            // double quotes and the backslash are expected to gain a backslash;
                            // the rest, "#" and the UTF-8 bytes included, stay as they are inside
                            // the quotes.
                            client.password = "it's \"q\" back\\slash #; $x \xc3\xbc";
                            return base::Error();
                          });
    ASSERT_TRUE(db.ok()) << db.error().Message();
    (*db)->TEST_SetVersionSource(
        [&c]() -> base::Result<std::string> { return std::string(c.version); });
    RecordingBackend recorded(root.path());

    exec::StringWriter sink;
    core::GzipWriter out(sink);
    // A true Error means failure, which is expected here since the program cannot start. The
    // command line has been recorded by then.
    EXPECT_TRUE((*db)->Dump(out, {"audit", "order-items"},
                            {"--triggers", "--single-transaction", "shop", "items", "cache"},
                            "shop", c.legacy));
    exec::StringReader in("");
    EXPECT_TRUE((*db)->Load(in, "shop-new"));
    EXPECT_EQ(recorded.lines, (std::vector<std::string>{c.dump, c.load}));
    // The credentials only in the option file, quoted as the programs read them back.
    EXPECT_EQ(recorded.option_file,
              "[client]\nuser=\"backup\"\npassword=\"it's \\\"q\\\" back\\\\slash #; $x "
              "\xc3\xbc\"\n");
    // and the file gone afterwards: only the backup's own file is left.
    std::vector<std::string> left;
    // The iterator also returns dot files, so a leftover option file of either command would show
    // up beside .my.cnf.
    for (const auto& e : std::filesystem::directory_iterator(root.Join("root"))) {
      left.push_back(e.path().filename());
    }
    EXPECT_EQ(left, std::vector<std::string>{".my.cnf"});
  }
}

// Names from the backup follow a "--": a table named "--where=1=0" stays a table name, and the
// legacy restore's left-out tables stay options before it.
TEST(DumpAndLoadCommands, OptionsStayBeforeTheEndOfOptions) {
  base::testing::TempDir root;
  ASSERT_TRUE(root.Write("etc/my.cnf",
                         "[mysqld]\ndatadir=/var/lib/mysql\nsocket=/run/mysqld/mysqld.sock\n"));
  ASSERT_TRUE(root.Write("root/.my.cnf", "[client]\nuser=backup\n"));
  base::OsFileSystem fs;
  auto db = core::NewDB(fs, root.path(), nullptr);
  ASSERT_TRUE(db.ok()) << db.error().Message();
  (*db)->TEST_SetVersionSource(
      []() -> base::Result<std::string> { return std::string("11.4.2-MariaDB"); });
  RecordingBackend recorded(root.path());
  exec::StringWriter sink;
  core::GzipWriter out(sink);
  // "broken" is left out in legacy mode, so its option has to be inserted before the "--" in the
  // given arguments. Appended at the end, it would be read as a table name.
  EXPECT_TRUE(
      (*db)->Dump(out, {"broken"}, {"--triggers", "--", "shop", "--where=1=0"}, "shop", true));
  // Stops the test here if nothing was recorded, since the next check indexes the first line.
  ASSERT_EQ(recorded.lines.size(), 1u);
  EXPECT_THAT(recorded.lines[0],
              ::testing::EndsWith(" --triggers --ignore-table=shop.broken -- shop --where=1=0"));
}

}  // namespace
}  // namespace agent::dbserver
