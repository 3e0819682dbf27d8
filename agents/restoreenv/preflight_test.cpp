/*
 * Runs CheckBeforeFirstChange on a small backup tree in a temporary directory, with a simple
 * function in place of the panel's file name encoding. Each case compares the whole message, so
 * both the order of the checks and their wording are pinned down; "" means that no error came
 * back.
 */
#include "agents/restoreenv/preflight.h"

#include <gtest/gtest.h>

#include "agents/base/testing/temp_dir.h"

namespace agent::restoreenv {
namespace {

// A name with a "?" stands for one that has no file name.
base::Result<std::string> FileNameUnlessQuestioned(const std::string& name) {
  // The message carries the name, which lets a case tell which database was refused first.
  if (name.find('?') != std::string::npos) {
    return base::NewError("database name \"" + name + "\" has no file name");
  }
  return name;
}

// With "shop", "a?", "b?" and a missing "gone.txt", the error must be that of "a?": it comes
// before "b?" in the list, and databases come before files.
TEST(CheckBeforeFirstChange, RefusesTheFirstDatabaseWithoutAFileNameThenMissingFiles) {
  base::testing::TempDir backup;
  // The tree holds one file below a home and one outside it, for lists with a `home` and for
  // absolute paths with none.
  ASSERT_TRUE(backup.Write("home/alice/notes.txt", "notes"));
  ASSERT_TRUE(backup.Write("srv/shared/data.txt", "data"));
  base::OsFileSystem fs;
  struct Case {
    const char* name;
    PreflightChecks checks;
    std::string want;
  };
  const Case cases[] = {
      {"all there", {{"shop", "wp"}, {{"/home/alice", {"notes.txt"}}, {"", {"/srv/shared"}}}}, ""},
      {"nothing asked", {}, ""},
      {"an empty list names no path", {{}, {{"/home/nobody", {}}}}, ""},
      {"the first unnamed database, before any file",
       {{"shop", "a?", "b?"}, {{"/home/alice", {"gone.txt"}}}},
       R"(database name "a?" has no file name)"},
      {"a missing file of a home",
       {{"shop"}, {{"/home/alice", {"notes.txt", "gone.txt"}}}},
       "files [notes.txt gone.txt] below \"" + backup.path() +
           "/home/alice\": file validation failed"},
      {"a missing absolute path",
       {{}, {{"", {"/srv/shared/gone"}}}},
       "files [/srv/shared/gone] below \"" + backup.path() + "\": file validation failed"},
      {"a relative path of no home",
       {{}, {{"", {"srv/shared"}}}},
       "files [srv/shared] below \"" + backup.path() +
           "\": for unmapped recovery file path must be absolute"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        CheckBeforeFirstChange(fs, backup.path(), c.checks, FileNameUnlessQuestioned).Message(),
        c.want);
  }
}

}  // namespace
}  // namespace agent::restoreenv
