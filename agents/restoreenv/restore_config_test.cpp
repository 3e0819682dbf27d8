/*
 * Checks how arguments become a RestoreConfigBase: the paths and their identifier, which source
 * wins for each setting, the defaults, and the exact texts of refused values. Most tests start
 * from Args(), change the fields they are about and go through Build, which hands back either a
 * filled record or the error. The parsers and NewRestoreSettings are also called directly where no
 * record is needed.
 */
#include "agents/restoreenv/restore_config.h"

#include <gtest/gtest.h>

#include <regex>

namespace agent::restoreenv {
namespace {

// A valid base for the tests. The level is set to -1, the flag's unset value, so that a level in
// the section counts; 0 would win over it.
core::RecoveryArgs Args() {
  core::RecoveryArgs args;
  args.MountPoint = "/mnt/b";
  args.TmpPath = "/tmp";
  args.ClientMetaPath = "/home/metadata.json";
  args.InnodbForceRecoveryLevel = -1;
  return args;
}

// A new record in `config`, lending it `wg`; the error when there is none.
base::Error Build(const core::RecoveryArgs& args, base::WaitGroup& wg, RestoreConfigBase& config) {
  // Only the task counter is lent; the two database pointers keep their null defaults.
  auto made = NewRestoreConfigBase(args, {.Wg = &wg});
  if (!made) return made.error();
  // Reached only on success: after an error `config` still holds what it held before.
  config = std::move(*made);
  return {};
}

TEST(NewRestoreConfigBase, FillsPathsBelowOneFreshIdentifier) {
  base::WaitGroup wg;
  RestoreConfigBase c;
  // An Error is true when there is one, so ASSERT_FALSE means the build succeeded.
  ASSERT_FALSE(Build(Args(), wg, c));
  // The record has no field for the identifier, so it is cut from the path that ends with it.
  const std::string id = c.NotSharedRestoreDir.substr(std::string("/tmp/Velmora/").size());
  // The third group starts with 4, the version. The fourth starts with 8, 9, a or b, because the
  // top two bits of its first byte are fixed at binary 10 and the next two are random.
  EXPECT_TRUE(std::regex_match(
      id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_EQ(c.CacheTmpPath, "/tmp/Velmora");
  EXPECT_EQ(c.NotSharedRestoreDir, "/tmp/Velmora/" + id);
  EXPECT_EQ(c.SharedDir, "/tmp/Velmora/Shared");
  EXPECT_EQ(c.RestoreDir, "/tmp/Velmora/Shared/" + id);
  EXPECT_EQ(c.DumpMysqlDir, "/tmp/Velmora/Shared/" + id + "/dumps");
  EXPECT_EQ(c.AccountBackupPath, "/tmp/Velmora/Shared/" + id + "/accounts");
  EXPECT_EQ(c.MysqlTmpDir, "/tmp/Velmora/" + id + "/temp");
  EXPECT_EQ(c.MysqldPidFile, "/tmp/Velmora/" + id + "/temp/mysqld.pid");
  EXPECT_EQ(c.MysqldLogFile, "/tmp/Velmora/" + id + "/temp/mysqld.log");
  // Compares addresses: the record must point at the caller's own counter.
  EXPECT_EQ(c.Wg, &wg);
  EXPECT_EQ(c.StartingMode, "all_databases");

  // The same arguments again: only a new identifier can make the two directories differ.
  RestoreConfigBase other;
  ASSERT_FALSE(Build(Args(), wg, other));
  EXPECT_NE(other.RestoreDir, c.RestoreDir);
}

TEST(NewRestoreConfigBase, FlagsWinOverTheFileAndTimeoutsDefaultTo3600) {
  struct Case {
    const char* name;
    std::int64_t flag;
    std::int64_t file;
    std::int32_t want;
  };
  // In "negative flag" the -5 is not 0, so it is taken and the file's 120 is never looked at;
  // being negative it then becomes 3600. In "negative file" the flag is unset and the file's -1
  // ends the same way.
  const Case cases[] = {
      {"both unset", 0, 0, 3600},       {"file only", 0, 120, 120},     {"flag wins", 30, 120, 30},
      {"negative flag", -5, 120, 3600}, {"negative file", 0, -1, 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::RecoveryArgs args = Args();
    // Both time-outs follow the same rule, so each case feeds its numbers to both. The section's
    // counterpart of BarrierTimeout is StartingTimeout.
    args.BarrierTimeout = c.flag;
    args.Mysql.StartingTimeout = c.file;
    args.SocketReadyTimeout = c.flag;
    args.Mysql.SocketReadyTimeout = c.file;
    base::WaitGroup wg;
    RestoreConfigBase config;
    ASSERT_FALSE(Build(args, wg, config));
    EXPECT_EQ(config.BarrierTimeout, c.want);
    EXPECT_EQ(config.SocketReadyTimeout, c.want);
  }
}

// Unlike the time-outs, the metadata path of the configuration file wins over the flag.
TEST(NewRestoreSettings, MetadataPathOfTheFileWinsOverTheFlag) {
  core::RecoveryArgs args = Args();
  // Built first without the file's path, to show that the flag does count when it stands alone.
  auto flag_only = NewRestoreSettings(args);
  ASSERT_TRUE(flag_only);
  EXPECT_EQ(flag_only->ClientMetaPath, "/home/metadata.json");
  args.App.ClientMetaPath = "/srv/meta.json";
  auto both = NewRestoreSettings(args);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->ClientMetaPath, "/srv/meta.json");
}

TEST(NewRestoreConfigBase, ForceRecoveryLevelFromFlagThenSection) {
  struct Case {
    const char* name;
    std::int64_t flag;
    std::optional<std::int64_t> section;
    std::int32_t want;
    const char* error;
  };
  // "section -3" has the flag unset, so the -3 comes from the section and is refused there. "unset
  // everywhere" ends at 0, a valid level.
  const Case cases[] = {
      {"unset everywhere", -1, std::nullopt, 0, ""},
      {"section", -1, 4, 4, ""},
      {"flag wins", 2, 4, 2, ""},
      {"flag 7", 7, std::nullopt, 0, "invalid innodb force recovery level 7: valid values are 0-6"},
      {"section -3", -1, -3, 0, "invalid innodb force recovery level -3: valid values are 0-6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::RecoveryArgs args = Args();
    args.InnodbForceRecoveryLevel = c.flag;
    args.Mysql.InnodbForceRecoveryLevel = c.section;
    base::WaitGroup wg;
    RestoreConfigBase config;
    const base::Error err = Build(args, wg, config);
    // Covers both outcomes: a successful build has an empty message, which equals the "" of the
    // good cases.
    EXPECT_EQ(err.Message(), c.error);
    // After a failed build `config` was never filled, so its level would say nothing.
    if (!err) {
      EXPECT_EQ(config.InnodbForceRecoveryLevel, c.want);
    }
  }
}

TEST(NewRestoreConfigBase, StartingModeAndLegacyFlagFromEitherPlace) {
  base::WaitGroup wg;
  core::RecoveryArgs args = Args();
  args.Mysql.StartingMode = "use_required_dbs";
  args.App.LegacyDBRestore = true;
  args.Server.UnixSocketPath = "/run/ext.sock";
  RestoreConfigBase config;
  ASSERT_FALSE(Build(args, wg, config));
  EXPECT_EQ(config.StartingMode, "use_required_dbs");
  EXPECT_TRUE(config.LegacyDBRestore);
  EXPECT_EQ(config.PluginServiceSocket, "/run/ext.sock");

  // The section still holds the valid "use_required_dbs", yet the build fails: a bad flag is
  // reported, not replaced by the file's value.
  args.StartingMode = "everything";
  EXPECT_EQ(Build(args, wg, config).Message(),
            "invalid db starting mode \"everything\": valid values are \"all_databases\", "
            "\"use_required_dbs\"");
}

TEST(ParseSettings, ModesAndLevels) {
  EXPECT_EQ(*ParseDBStartingMode(""), "all_databases");
  EXPECT_EQ(*ParseDBStartingMode("use_required_dbs"), "use_required_dbs");
  // The right word in the wrong case is refused.
  EXPECT_FALSE(ParseDBStartingMode("All_Databases").ok());
  EXPECT_EQ(*ParseInnodbForceRecoveryLevel(0), 0);
  EXPECT_EQ(*ParseInnodbForceRecoveryLevel(6), 6);
  // The parser knows no unset value: -1 has that meaning only for the flag, in NewRestoreSettings.
  EXPECT_EQ(ParseInnodbForceRecoveryLevel(-1).error().Message(),
            "invalid innodb force recovery level -1: valid values are 0-6");
}

}  // namespace
}  // namespace agent::restoreenv
