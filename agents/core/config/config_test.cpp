/*
 * Checks how settings travel from command-line flags, configuration files and BACKUP_AGENT_
 * environment variables into the FreezeConfigBase and RecoveryArgs records. A test typically
 * writes files into a temporary directory, parses a command line, and lets InitConfig merge the
 * sources and fill the record. For freeze, InitFreezeConfigBase runs after that, because it
 * derives the lock file, metadata file and event logger from the values already loaded.
 * WeakConversions skips the command line and drives ConfigStore and ConfigDecoder directly.
 * Environment variables belong to the whole process, so the fixture clears them after each test.
 */
#include "agents/core/config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "agents/base/file_system.h"
#include "agents/base/log.h"
#include "agents/base/testing/log_capture.h"
#include "agents/base/testing/temp_dir.h"
#include "agents/core/config/config_records.h"
#include "agents/core/config/shared_flags.h"

namespace agent::core {
namespace {

const ovra::VersionInfo kConfigVersion{"1.0.0", "22", "d", "c", "master"};

// A freeze-like and a restore-like command, temporary files and a captured agent log.
class ConfigTest : public ::testing::Test {
 protected:
  // Builds a new command tree for each test, so flags parsed in one test cannot carry over into
  // the next.
  void SetUp() override {
    root_ = NewAgentCommand("test", kConfigVersion, "agent");
    freeze_ = &FreezeSharedFlags(root_->AddCommand("freeze", "Freeze"));
    restore_ = &RestoreFlags(root_->AddCommand("restore", "Restore"));
  }
  // Without this, a value set with setenv would outrank the files in whichever test runs next in
  // the same process.
  void TearDown() override {
    for (const char* name : kEnvNames) ::unsetenv(name);
  }

  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    // A base::Error converts to true when it holds an error, so EXPECT_FALSE here, and around
    // InitConfig below, means success.
    EXPECT_FALSE(base::WriteFile(fs_, path, text, 0600));
    return path;
  }
  Command& Parse(std::vector<std::string> args) {
    auto cmd = root_->Parse(args);
    EXPECT_TRUE(cmd.ok() && *cmd != nullptr);
    return **cmd;
  }
  std::string AgentLog() { return log_.Text(); }

  // A test that sets another variable must add its name here, or the value outlives the test. The
  // dot in some names separates section and key, as in "mysql.socket_ready_timeout"; a shell
  // cannot assign such a name, but setenv accepts it.
  static constexpr const char* kEnvNames[] = {
      "BACKUP_AGENT_MYSQL_FREEZE_TIMEOUT",   "BACKUP_AGENT_MYSQL.SOCKET_READY_TIMEOUT",
      "BACKUP_AGENT_APP.CLIENT_META_PATH",   "BACKUP_AGENT_UNKNOWN_KEY",
      "BACKUP_AGENT_MYSQL.STARTING_TIMEOUT", "BACKUP_AGENT_WORK_DIRECTORY"};

  base::OsFileSystem fs_;
  base::testing::TempDir tmp_;
  // Must stay below tmp_: members are initialized in declaration order, and this one reads the
  // directory's path.
  std::string dir_ = tmp_.path();
  base::testing::LogCapture log_{base::GetLogLevel()};
  std::unique_ptr<AgentCommand> root_;
  Command* freeze_ = nullptr;
  Command* restore_ = nullptr;
};

TEST_F(ConfigTest, PrecedenceIsFlagEnvironmentLaterFileEarlierFileDefault) {
  struct Case {
    std::string_view name;
    bool flag;        // --mysql-freeze-timeout 30
    bool env;         // BACKUP_AGENT_MYSQL_FREEZE_TIMEOUT=60
    bool early_file;  // first file: 45
    bool late_file;   // second file: 50
    std::int64_t expected;
  };
  // Each source has its own number, so the result shows which one won. With both files and no flag
  // or variable, 45 is read first and 50 replaces it; with nothing set, the flag's default of 120
  // remains.
  const Case cases[] = {
      {"flag beats all", true, true, true, true, 30},
      {"environment beats files", false, true, true, true, 60},
      {"later file beats earlier", false, false, true, true, 50},
      {"earlier file beats default", false, false, true, false, 45},
      {"default", false, false, false, false, 120},
      {"flag beats environment", true, true, false, false, 30},
  };
  const std::string early = Write("early.sh", "MYSQL_FREEZE_TIMEOUT=45\n");
  const std::string late = Write("late.env", "MYSQL_FREEZE_TIMEOUT=50\n");
  // Takes the place of a file that a case leaves out, so two files are merged in every case and
  // only their content differs.
  const std::string empty = Write("empty.sh", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"freeze"};
    if (c.flag) args.insert(args.end(), {"--mysql-freeze-timeout", "30"});
    // Both branches are needed: the loop shares one environment, and a 60 set by an earlier case
    // would otherwise still beat the files in a later one.
    if (c.env) {
      ::setenv("BACKUP_AGENT_MYSQL_FREEZE_TIMEOUT", "60", 1);
    } else {
      ::unsetenv("BACKUP_AGENT_MYSQL_FREEZE_TIMEOUT");
    }
    FreezeConfigBase config;
    const Command& cmd = Parse(args);
    ASSERT_FALSE(
        InitConfig(cmd, config, {c.early_file ? early : empty, c.late_file ? late : empty}));
    EXPECT_EQ(config.MysqlFreezeTimeout, c.expected);
  }
}

TEST_F(ConfigTest, FreezeRecordTakesFlagDefaultsAndSwitches) {
  FreezeConfigBase config;
  // No files are passed, so what the command line leaves out comes from the flag defaults. The
  // switch --db-freeze-only needs no value, while turning off --mysql-freeze, which is on by
  // default, takes "=false".
  ASSERT_FALSE(
      InitConfig(Parse({"freeze", "--mysql-freeze=false", "--db-freeze-only"}), config, {}));
  EXPECT_FALSE(config.FreezeMysql);
  EXPECT_TRUE(config.DBFreezeOnly);
  EXPECT_FALSE(config.OnlyMyISAM);
  EXPECT_EQ(config.SnapTimeout, 10);
  EXPECT_EQ(config.MysqlFreezeTimeout, 120);
  EXPECT_EQ(config.FreezeAttempts, 0);
  EXPECT_EQ(config.WorkDir, "/tmp");
  EXPECT_EQ(config.MetaOutputDir, "/home");
  EXPECT_EQ(config.EventLogPath, "");

  // The second stage joins directories and file names: work directory "/tmp" gives
  // "/tmp/freeze_mysql.lock", and metadata directory "/home" gives "/home/metadata.json". With an
  // empty event log path the null factory is accepted and Events stays null.
  ASSERT_FALSE(InitFreezeConfigBase(fs_, config, nullptr));
  EXPECT_EQ(config.FreezeLockFile, "/tmp/freeze_mysql.lock");
  EXPECT_EQ(config.MetaOutputFile, "/home/metadata.json");
  EXPECT_EQ(config.Events, nullptr);
}

TEST_F(ConfigTest, IniSectionsAndTheirEnvironmentVariables) {
  // The section becomes part of the key, so client_meta_path under [app] is "app.client_meta_path"
  // and leaves the top-level ClientMetaPath at its default. In the same way mysql_freeze_timeout
  // under [server] is a different key from the top-level one.
  const std::string ini =
      Write("config.ini",
            "[app]\nclient_meta_path = /srv/meta.json\ntmp_path=/var/cache\n"
            "file_system_cache_backups = 2\nlegacy_db_restore = true\n"
            "[mysql]\nsocket_ready_timeout = 90\nstarting_mode = use_required_dbs\n"
            "db_user_placeholder_password = Pl4ce!holder\n"
            "[server]\nunix_socket_path = /run/ext.sock\n"
            "mysql_freeze_timeout = 1\n");
  RecoveryArgs args;
  ASSERT_FALSE(InitConfig(Parse({"restore"}), args, {ini}));
  EXPECT_EQ(args.Mysql.SocketReadyTimeout, 90);
  EXPECT_EQ(args.Mysql.StartingMode, "use_required_dbs");
  EXPECT_EQ(args.Mysql.DbUserPlaceholderPassword, "Pl4ce!holder");
  // No source gives this key, so the optional stays empty instead of becoming 0. The top-level
  // InnodbForceRecoveryLevel marks the same state with its default of -1.
  EXPECT_FALSE(args.Mysql.InnodbForceRecoveryLevel.has_value());
  EXPECT_EQ(args.App.ClientMetaPath, "/srv/meta.json");
  EXPECT_EQ(args.App.CachePath, "/var/cache");
  EXPECT_EQ(args.App.FileSystemCacheBackups, 2);
  EXPECT_TRUE(args.App.LegacyDBRestore);
  EXPECT_EQ(args.Server.UnixSocketPath, "/run/ext.sock");
  // Top-level keys come only from flags, the environment and environment-style files.
  EXPECT_EQ(args.ClientMetaPath, "/home/metadata.json");
  EXPECT_EQ(args.Arguments, "{}");
  EXPECT_TRUE(args.ParallelRestore);
  EXPECT_EQ(args.InnodbForceRecoveryLevel, -1);

  ::setenv("BACKUP_AGENT_MYSQL.SOCKET_READY_TIMEOUT", "120", 1);
  // Keys that no flag or file introduces are not looked up.
  ::setenv("BACKUP_AGENT_MYSQL.STARTING_TIMEOUT", "77", 1);
  // The file contains socket_ready_timeout, so its variable is looked up and 120 replaces 90. The
  // file has no starting_timeout, so the 77 in the environment is ignored and the field stays 0.
  RecoveryArgs overridden;
  ASSERT_FALSE(InitConfig(Parse({"restore"}), overridden, {ini}));
  EXPECT_EQ(overridden.Mysql.SocketReadyTimeout, 120);
  EXPECT_EQ(overridden.Mysql.StartingTimeout, 0);

  // The freeze command reads the [app] section too. The file introduces app.client_meta_path, the
  // variable then overrides it, and InitFreezeConfigBase uses the result as the metadata file in
  // place of the one built from the metadata directory.
  FreezeConfigBase freeze;
  ::setenv("BACKUP_AGENT_APP.CLIENT_META_PATH", "/env/meta.json", 1);
  ASSERT_FALSE(InitConfig(Parse({"freeze"}), freeze, {ini}));
  ASSERT_FALSE(InitFreezeConfigBase(fs_, freeze, nullptr));
  EXPECT_EQ(freeze.MetaOutputFile, "/env/meta.json");
}

TEST_F(ConfigTest, FileTypeComesFromTheExtension) {
  // ".INI" is not ".ini": read as environment-style.
  const std::string upper = Write("settings.INI", "MYSQL_FREEZE_TIMEOUT=33\n");
  // A name without an extension is also read as environment-style. Read as ini, these lines would
  // give "default.work_directory" and "default.mysql_freeze_timeout", which are not the top-level
  // keys checked below.
  const std::string none = Write("settings", "WORK_DIRECTORY=/w\n");
  FreezeConfigBase config;
  ASSERT_FALSE(InitConfig(Parse({"freeze"}), config, {upper, none}));
  EXPECT_EQ(config.MysqlFreezeTimeout, 33);
  EXPECT_EQ(config.WorkDir, "/w");
  ASSERT_FALSE(InitFreezeConfigBase(fs_, config, nullptr));
  EXPECT_EQ(config.FreezeLockFile, "/w/freeze_mysql.lock");
}

TEST_F(ConfigTest, UnreadableFilesAreLoggedAndSkipped) {
  const std::string missing = dir_ + "/missing.ini";
  // The first line is no assignment, so the parser rejects the whole file. The valid assignment on
  // the second line is lost with it, which is why the timeout below is 120 and not 5.
  const std::string broken = Write("broken.sh", "if true; then\nMYSQL_FREEZE_TIMEOUT=5\n");
  FreezeConfigBase config;
  // Neither file makes the load fail: InitConfig still succeeds and applies the flag.
  ASSERT_FALSE(InitConfig(Parse({"freeze", "--work-directory", "/w"}), config, {missing, broken}));
  EXPECT_EQ(config.MysqlFreezeTimeout, 120);
  EXPECT_EQ(config.WorkDir, "/w");
  const std::string log = AgentLog();
  EXPECT_NE(log.find("msg=\"Cannot read configuration file but will continue without it. Received "
                     "error:open " +
                     missing + ": no such file or directory\""),
            std::string::npos)
      << log;
  // The line every candidate gets does not say a skipped file counted.
  const std::string skipped = " (nothing from it: it could not be read)\"";
  EXPECT_NE(log.find("msg=\"Merged configuration file: " + missing + skipped), std::string::npos)
      << log;
  EXPECT_NE(log.find("error:line 1 doesn't match format\""), std::string::npos);
  EXPECT_NE(log.find("Merged configuration file: " + broken + skipped), std::string::npos);
}

TEST_F(ConfigTest, ValuesOfTheWrongTypeFailTheLoad) {
  const std::string ini = Write("config.ini",
                                "[app]\nfile_system_cache_backups = many\n"
                                "legacy_db_restore = maybe\n");
  ::setenv("BACKUP_AGENT_MYSQL_FREEZE_TIMEOUT", "soon", 1);
  FreezeConfigBase config;
  // Unlike an unreadable file, a readable value that does not convert is an error. All three
  // problems are reported together, whether the text came from the file or from the environment.
  const base::Error err = InitConfig(Parse({"freeze"}), config, {ini});
  EXPECT_EQ(err.Message(),
            "3 error(s) decoding:\n\n"
            "* cannot parse 'app.file_system_cache_backups' as int: strconv.ParseInt: parsing "
            "\"many\": invalid syntax\n"
            "* cannot parse 'app.legacy_db_restore' as bool: strconv.ParseBool: parsing \"maybe\": "
            "invalid syntax\n"
            "* cannot parse 'mysql_freeze_timeout' as int: strconv.ParseInt: parsing \"soon\": "
            "invalid syntax");
}

TEST_F(ConfigTest, ValueWithANulByteIsRefusedNotCut) {
  using namespace std::string_literals;
  // The s suffix builds a std::string with its full length. A plain literal would end at the NUL
  // when converted, and the file would hold only the text before it.
  const std::string ini = Write("config.ini", "[app]\nclient_meta_path = /home/x\0/y\n"s);
  const std::string env = Write("settings", "WORK_DIRECTORY=/tmp\0/other\n"s);
  FreezeConfigBase config;
  const base::Error err = InitConfig(Parse({"freeze"}), config, {ini, env});
  // Shortening the path at the NUL would silently select another one, "/home/x" instead of the
  // configured text. The message names the key but does not repeat the value.
  EXPECT_EQ(err.Message(),
            "2 error(s) decoding:\n\n"
            "* cannot parse 'app.client_meta_path' as string: contains a NUL byte\n"
            "* cannot parse 'work_directory' as string: contains a NUL byte");
}

TEST_F(ConfigTest, WeakConversions) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> number;  // nullopt: a conversion error
  };
  // The prefix selects the base: "0x1f" is 31 and "010" is octal 8. Underscores may separate
  // digits, so "0x_1_0" is hexadecimal 10, or 16. Empty text counts as 0. The last number is one
  // above the largest signed 64-bit value and is refused, not clamped.
  const Case cases[] = {{"", 0},
                        {"0x1f", 31},
                        {"010", 8},
                        {"-7", -7},
                        {"0x_1_0", 16},
                        {"1_000", 1000},
                        {"1.5", std::nullopt},
                        {"9223372036854775808", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ConfigStore store;
    store.MergeValues({{"n", std::string(c.text)}});
    ConfigDecoder d(store);
    // Starts at a value that no case produces, so the check below also proves that a failed
    // conversion leaves the target untouched.
    std::int64_t n = 99;
    d.Int("n", n);
    EXPECT_EQ(d.Finish().ok(), c.number.has_value());
    EXPECT_EQ(n, c.number.value_or(99));
  }
  ConfigStore store;
  store.MergeValues({{"a", "1"}, {"b", "F"}, {"c", ""}, {"level", ""}});
  ConfigDecoder d(store);
  // Each variable starts as the opposite of its expected result, so a conversion that wrote
  // nothing would be noticed.
  bool a = false, b = true, c = true;
  std::optional<std::int64_t> level, absent;
  d.Bool("a", a);
  d.Bool("b", b);
  d.Bool("c", c);
  d.OptionalInt("level", level);
  d.OptionalInt("absent", absent);
  EXPECT_FALSE(d.Finish());
  EXPECT_TRUE(a);
  EXPECT_FALSE(b);
  EXPECT_FALSE(c);
  // A key that is present with empty text yields 0, whereas a missing key leaves the optional
  // without a value.
  EXPECT_EQ(level, 0);
  EXPECT_FALSE(absent.has_value());
}

TEST_F(ConfigTest, EventLoggerFactoryIsCalledWithThePath) {
  FreezeConfigBase config;
  ASSERT_FALSE(InitConfig(Parse({"freeze", "--event-log-path", dir_ + "/ev.log"}), config, {}));
  std::string seen;
  // The factory records the path and then fails, which shows both that the configured path reaches
  // it and that its error comes back with the message unchanged.
  const base::Error err = InitFreezeConfigBase(
      fs_, config,
      [&](base::FileSystem&,
          const std::string& path) -> base::Result<std::unique_ptr<ovra::EventLogger>> {
        seen = path;
        return base::NewError("module information is not complete");
      });
  EXPECT_EQ(err.Message(), "module information is not complete");
  EXPECT_EQ(seen, dir_ + "/ev.log");
}

}  // namespace
}  // namespace agent::core
