/*
 * Checks the exact text of a written option file, and the error for a directory that does not
 * exist, without a database server.
 */
#include "agents/core/db/client_defaults_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "agents/base/testing/temp_dir.h"

namespace agent::core {
namespace {

TEST(ClientDefaultsFile, WritesOnlyGivenKeysQuoted) {
  base::testing::TempDir dir;
  base::OsFileSystem fs;
  auto cnf = ClientDefaultsFile::Create(fs, dir.path(), {"root", "a\"b\\c\nd", "", "3307"});
  ASSERT_TRUE(cnf.ok());
  // The empty host and the defaulted socket give no line, and the newline in the password becomes
  // backslash and n, so the value stays on one line.
  EXPECT_EQ(*base::ReadFile(fs, (*cnf)->Path()),
            "[client]\nuser=\"root\"\npassword=\"a\\\"b\\\\c\\nd\"\nport=\"3307\"\n");
  EXPECT_EQ((*cnf)->Argument(), "--defaults-extra-file=" + (*cnf)->Path());
}

TEST(ClientDefaultsFile, MissingDirectoryFails) {
  base::OsFileSystem fs;
  auto cnf = ClientDefaultsFile::Create(fs, "/nonexistent-dir", {"u", "p", "", ""});
  ASSERT_FALSE(cnf.ok());
  EXPECT_TRUE(base::Is(cnf.error(), base::kNotExist));
}

}  // namespace
}  // namespace agent::core
