/*
 * Registers the flags that the freeze and restore commands share, one chained expression for each
 * command. A flag call's result takes the next call, and the last result is returned, so a caller
 * can go on adding its own flags. Nothing is parsed or checked here: the code only supplies names,
 * defaults and help texts.
 */
#include "agents/core/config/shared_flags.h"

#include <fmt/format.h>

namespace agent::core {

// The timeouts and the attempt count are plain integers, and a hold id left empty stands for a
// freeze without a named hold.
Command& FreezeSharedFlags(Command& cmd) {
  return cmd.BoolFlag("mysql-freeze", true, "Signal whether or not to freeze mysql.")
      .BoolFlag("mysql-freeze-only-myisam", false, "Whether to freeze only MyISAM tables or all.")
      .IntFlag("mysql-freeze-timeout", 120,
               "Specify duration after which the database freeze is timed out.")
      .IntFlag("mysql-freeze-snapshot-timeout", 10, "Specify the freeze snapshot duration")
      .IntFlag("mysql-freeze-attempts", 0, "Specify the amount of times freeze is attempted")
      .StringFlag("work-directory", "/tmp", "Specify working directory.")
      .StringFlag("meta-output", "/home", "Specify meta output directory.")
      .StringFlag("event-log-path", "", kEventLogPathHelp)
      .BoolFlag("db-freeze-only", false,
                "Perform only database freeze without file system collection")
      .StringFlag("hold-id", "", kHoldIdHelp);
}

// Some defaults registered here are marks for "not given" rather than working values. The two
// timeouts register 0 while their help names 3600, and the recovery level registers -1 because 0
// is itself a valid level and could not be told from an unset flag.
Command& RestoreFlags(Command& cmd) {
  // The numbers in the help come from the header's constants when the flags are registered, so the
  // text follows a changed constant. The recovery level's three arguments fill the placeholders by
  // position (0-6, unset 0, raised to 2); they are all ints, so swapping them would still compile.
  return cmd
      .StringFlag("arguments", "{}",
                  "Specify recovery Arguments as a JSON: base64 encoded or a plain string")
      .StringFlag("mount-point", "", "Specify mount point")
      .StringFlag("client-meta-path", "/home/metadata.json", "Specify metadata location")
      .StringFlag("tmp-path", "/tmp", "Specify temporary directory path")
      .IntFlag(
          "barrier-timeout", 0,
          fmt::format("Seconds to wait for the internal mysqld to create its socket before "
                      "failing (default {}). Overrides [mysql] starting_timeout in config.ini.",
                      kDefaultRestoreTimeoutSeconds))
      .BoolFlag("parallel-restore", true,
                "Copy file trees with the parallel copy engine; turn off to copy them with rsync")
      .BoolFlag("legacy-db-restore", false,
                "Use only the mysqldump utility for database restoration")
      .StringFlag("starting-mode", "",
                  "Internal mysqld datadir scoping: all_databases (default; full backup datadir) "
                  "or use_required_dbs (isolated symlink farm). Overrides [mysql] starting_mode in "
                  "config.ini.")
      .IntFlag("socket-ready-timeout", 0,
               fmt::format("Seconds to wait for the backup database server to become free before "
                           "failing (default {}). Overrides [mysql] socket_ready_timeout in "
                           "config.ini.",
                           kDefaultRestoreTimeoutSeconds))
      .IntFlag("innodb-force-recovery-level", -1,
               fmt::format("mysqld --innodb-force-recovery level (0-{}) for the internal restore "
                           "server; unset means {}, and it is raised to {} when the isolated "
                           "datadir is used. Overrides [mysql] innodb_force_recovery_level in "
                           "config.ini.",
                           kMaxInnodbForceRecoveryLevel, kDefaultInnodbForceRecoveryLevel,
                           kIsolatedInnodbForceRecoveryLevel))
      .StringFlag("event-log-path", "", kEventLogPathHelp);
}

}  // namespace agent::core
