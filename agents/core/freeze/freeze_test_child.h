#pragma once
// Test-only: lets a test program stand in for the agent as its own freeze child. Started again
// with "--db-freeze-only" as its last argument, the program does what TARVO_TEST_FREEZE_CHILD
// says when the tests start (it must be given a test to run), and exits:
//   hold   lock (no server), write TARVO_TEST_LOCK_FILE (naming TARVO_TEST_HOLD_ID when set),
//          hold until SIGTERM or TARVO_TEST_SNAPSHOT_TIMEOUT seconds (default 60) pass
//   fail   write "cannot reach the database server" to standard error, exit 1
//   quiet  exit 0 without a lock file
//   hang   sleep until killed
//   agent  the real freeze child's work (FreezeDBOnly) on a file system rooted at
//          TARVO_TEST_ROOT, whose etc/my.cnf names the server; the lock file is
//          <root>/work/freeze_mysql.lock
// A hold heeds its parent's confirmation when its standard input is a pipe, as the agent's does.
// Started without that flag but with TARVO_TEST_FREEZE_PARENT set (to a lock file path), the
// program is the freeze parent instead: one attempt with that lock file, exit 0 on success.
// The hook is an inline variable: it runs once however many test files include this.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "agents/base/base_path_file_system.h"
#include "agents/base/context.h"
#include "agents/base/file_system.h"
#include "agents/base/signals.h"
#include "agents/core/freeze/database_freeze.h"
#include "agents/core/freeze/freeze_child.h"
#include "agents/core/freeze/freeze_loop.h"
#include "agents/core/freeze/freeze_parent_link.h"
#include "agents/core/freeze/freeze_process.h"

namespace agent::core::testing {

class NoServerConnection : public FreezeConnection {
 public:
  base::Error Exec(const base::ContextPtr& ctx, const std::string&) override { return ctx->Err(); }
  base::Result<std::vector<std::vector<std::string>>> QueryText(const base::ContextPtr&,
                                                                const std::string&) override {
    return std::vector<std::vector<std::string>>{};
  }
  base::Error Lost() override { return {}; }
};

inline int TEST_RunFreezeParent(const std::string& lock_file) {
  FreezeChildSettings settings;
  settings.lock_file = lock_file;
  settings.work_dir = lock_file.substr(0, lock_file.rfind('/'));
  settings.freeze_timeout_sec = 30;
  base::OsFileSystem fs;
  return StartDatabaseFreezeProcess(base::Context::Background(), fs, settings) ? 1 : 0;
}

inline int TEST_RunFreezeChild(const char* mode) {
  const std::string what = mode;
  if (what == "fail") {
    std::fputs("cannot reach the database server\n", stderr);
    return 1;
  }
  if (what == "quiet") return 0;
  if (what == "hang") {
    while (true) ::pause();
  }
  base::InstallSignalHandling();
  auto [ctx, stop] = base::NotifyContext(base::Context::Background());
  const char* timeout = std::getenv("TARVO_TEST_SNAPSHOT_TIMEOUT");
  if (what == "agent") {
    base::BasePathFileSystem root(std::getenv("TARVO_TEST_ROOT"));
    FreezeConfigBase config;
    config.WorkDir = "/work";
    config.SnapTimeout = timeout != nullptr ? std::atoll(timeout) : 60;
    config.OnlyMyISAM = std::getenv("TARVO_TEST_ONLY_MYISAM") != nullptr;
    const base::Error err = FreezeDBOnly(ctx, root, config, nullptr);
    stop();
    return err ? 1 : 0;
  }
  base::OsFileSystem fs;
  NoServerConnection conn;
  FreezeHold hold;
  hold.lock_file = std::getenv("TARVO_TEST_LOCK_FILE");
  if (const char* id = std::getenv("TARVO_TEST_HOLD_ID"); id != nullptr) hold.hold_id = id;
  hold.snapshot_timeout_sec = timeout != nullptr ? std::atoll(timeout) : 60;
  hold.pid = ::getpid();
  const auto parent = FreezeParentLink::FromStdin(ctx);
  hold.parent = parent.get();
  const LockPlan plan{{"BACKUP STAGE START"}, "BACKUP STAGE END"};
  const base::Error err =
      HoldDatabaseFreeze(parent ? parent->Context() : ctx, conn, plan, fs, hold);
  stop();
  return err ? 1 : 0;
}

// Runs when the tests start, after every global of the program is built (the agent's error
// sentinels among them), which static initialisation would not guarantee.
class TEST_FreezeChildEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    base::OsFileSystem fs;
    auto cmdline = base::ReadFile(fs, "/proc/self/cmdline");
    const char* mode = std::getenv("TARVO_TEST_FREEZE_CHILD");
    const std::string flag = std::string(kDbFreezeOnlyFlag) + '\0';
    if (mode != nullptr && cmdline.ok() && cmdline->ends_with(flag)) {
      std::fflush(stdout);
      ::_exit(TEST_RunFreezeChild(mode));
    }
    if (const char* lock = std::getenv("TARVO_TEST_FREEZE_PARENT"); lock != nullptr) {
      std::fflush(stdout);
      ::_exit(TEST_RunFreezeParent(lock));
    }
  }
};

inline ::testing::Environment* const TEST_freeze_child_environment =
    ::testing::AddGlobalTestEnvironment(new TEST_FreezeChildEnvironment);

}  // namespace agent::core::testing
