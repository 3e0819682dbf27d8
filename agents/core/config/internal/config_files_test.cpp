/*
 * Feeds text straight to both parsers, without files, and compares the complete resulting map, so
 * an unexpected extra key fails a test as surely as a wrong value. Further tests cover rejected
 * lines and the wording of errors, which gives a line number but not the line's content.
 */
#include "agents/core/config/internal/config_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace agent::core::internal {
namespace {

TEST(ParseIniConfig, SectionsKeysAndValues) {
  const auto values = ParseIniConfig(
      "\xEF\xBB\xBF"
      "top = 1\n"
      "; comment\n"
      "# comment\n"
      "[App]\n"
      "Tmp_Path = /var/tmp  ; trailing comment\n"
      "client_meta_path: \"/home/meta.json\"\n"
      "empty =\n"
      "quoted_hash = \"a#b\"\n"
      "raw = `x ; y`\n"
      "[ mysql ]\n"
      "socket_ready_timeout = 90\n"
      "socket_ready_timeout = 91\n");
  ASSERT_TRUE(values.ok()) << values.error().Message();
  // The key "default.top" shows that the byte order mark was removed and that keys before a header
  // get the default section. The comment cut comes before quote removal, so "a#b" in quotes keeps
  // its opening quote.
  const ConfigValues expected = {
      {"default.top", "1"},
      {"app.tmp_path", "/var/tmp"},
      {"app.client_meta_path", "/home/meta.json"},
      {"app.empty", ""},
      {"app.quoted_hash", "\"a"},
      {"app.raw", "x ; y"},
      {"mysql.socket_ready_timeout", "91"},
  };
  EXPECT_EQ(*values, expected);
}

TEST(ParseIniConfig, BadLinesFailTheFile) {
  EXPECT_EQ(ParseIniConfig("[app]\njust words\n").error().Message(),
            "key-value delimiter not found on line 2");
  EXPECT_FALSE(ParseIniConfig("[app\nk=v\n").ok());
}

TEST(ParseEnvConfig, ShellAssignments) {
  ::setenv("CONFIG_FILES_TEST_HOME", "/root", 1);
  const auto values = ParseEnvConfig(
      "# capture settings\n"
      "MYSQL_FREEZE_TIMEOUT=60\n"
      "export WORK_DIRECTORY=/var/work # where the lock goes\n"
      "META_OUTPUT = '/home/$NOT expanded'\n"
      "QUOTED=\"a \\\"b\\\" ${WORK_DIRECTORY}/x\"\n"
      "FROM_ENV=$CONFIG_FILES_TEST_HOME/y\n"
      "ESCAPED=\"\\$HOME\"\n"
      "COLON: value\n"
      "EMPTY=\n"
      "\n");
  ::unsetenv("CONFIG_FILES_TEST_HOME");
  ASSERT_TRUE(values.ok()) << values.error().Message();
  // Single quotes keep "$NOT" literal, while double quotes resolve WORK_DIRECTORY from an earlier
  // line.
  const ConfigValues expected = {
      {"mysql_freeze_timeout", "60"},
      {"work_directory", "/var/work"},
      {"meta_output", "/home/$NOT expanded"},
      {"quoted", "a \"b\" /var/work/x"},
      {"from_env", "/root/y"},
      {"escaped", "$HOME"},
      {"colon", "value"},
      {"empty", ""},
  };
  EXPECT_EQ(*values, expected);
}

TEST(ParseEnvConfig, LinesThatAreNotAssignmentsFail) {
  // These fail for different reasons: no delimiter after the name, no closing quote, no name, and
  // text after the closing quote.
  for (const char* text : {"if true; then\n", "A=\"unterminated\n", "=x\n", "A='x' trailing\n"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseEnvConfig(text).ok());
  }
  // The line itself is not repeated: it may hold a password.
  EXPECT_EQ(ParseEnvConfig("# c\nPASSWORD=\"s3cret\nfi\n").error().Message(),
            "line 2 doesn't match format");
}

}  // namespace
}  // namespace agent::core::internal
