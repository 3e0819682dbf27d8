#include "agents/core/config/log_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "agents/base/log.h"
#include "agents/base/testing/temp_dir.h"

namespace agent::core {
namespace {

TEST(LogToFile, OpenFailureKeepsItsCause) {
  base::testing::TempDir tmp;
  const std::string& dir = tmp.path();
  base::OsFileSystem fs;
  const int saved = base::GetLogOutput();
  const base::Error err = LogToFile(fs, dir);  // a directory cannot be opened for writing
  EXPECT_EQ(base::GetLogOutput(), saved);
  EXPECT_EQ(err.Message(),
            "can't create/open log file with error: open " + dir + ": is a directory");
  ASSERT_EQ(err.Causes().size(), 1u);
  EXPECT_EQ(err.Causes()[0].Message(), "open " + dir + ": is a directory");

  // A file where a directory should be fails before the open.
  ASSERT_FALSE(base::WriteFile(fs, dir + "/plain", "", 0600));
  const base::Error under_file = LogToFile(fs, dir + "/plain/agent.log");
  EXPECT_TRUE(under_file);
  EXPECT_EQ(under_file.Message().find("can't create/open"), std::string::npos);
}

}  // namespace
}  // namespace agent::core
