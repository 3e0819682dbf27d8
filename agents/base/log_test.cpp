#include "agents/base/log.h"

#include <gtest/gtest.h>

namespace agent::base {
namespace {

TEST(LogLine, QuotesOnlyWhatIsNotBare) {
  struct Case {
    std::string_view message;
    std::string_view line;
  };
  const Case cases[] = {
      {"started", "time=\"T 1\" level=info msg=started\n"},
      {"a/b-c.d@e^f_g+h", "time=\"T 1\" level=info msg=a/b-c.d@e^f_g+h\n"},
      {"two words", "time=\"T 1\" level=info msg=\"two words\"\n"},
      {"say \"hi\"\\", "time=\"T 1\" level=info msg=\"say \\\"hi\\\"\\\\\"\n"},
      {"tab\there\n", "time=\"T 1\" level=info msg=\"tab\\there\\n\"\n"},
      {"bell\a caf\xc3\xa9 \xff", "time=\"T 1\" level=info msg=\"bell\\a caf\xc3\xa9 \\xff\"\n"},
      {"", "time=\"T 1\" level=info\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(FormatLogLine("T 1", LogLevel::kInfo, c.message, true), c.line);
  }
}

TEST(LogLine, EmptyValueIsBareBeforeFormatIsInstalled) {
  EXPECT_EQ(FormatLogValue("", false), "");
  EXPECT_EQ(FormatLogValue("", true), "\"\"");
}

TEST(LogLevel, TraceIsNeverEnabled) {
  SetLogLevel(LogLevel::kDebug);
  EXPECT_TRUE(LogEnabled(LogLevel::kDebug));
  EXPECT_FALSE(LogEnabled(LogLevel::kTrace));
  SetLogLevel(LogLevel::kInfo);
  EXPECT_FALSE(LogEnabled(LogLevel::kDebug));
  EXPECT_TRUE(LogEnabled(LogLevel::kWarning));
}

}  // namespace
}  // namespace agent::base
