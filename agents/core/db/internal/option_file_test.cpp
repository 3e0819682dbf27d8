/*
 * Feeds small option files to ParseOptionFile and compares the decoded values, the whole section
 * map and the error texts. A table covers quoting, escapes and comments within a single value; the
 * other tests cover how sections and keys combine and how failures are reported.
 */
#include "agents/core/db/internal/option_file.h"

#include <gtest/gtest.h>

namespace agent::core::internal {
namespace {

// Each value as the server's own clients read it (checked against my_print_defaults).
TEST(OptionFile, ValuesAsTheServerReadsThem) {
  struct Case {
    std::string_view line;
    std::string_view value;
  };
  // The C++ escapes come on top of the option file's own: "'a\\'b" is the text 'a\'b. An unclosed
  // quote hides the "#" after it and stays in the value, and of tripled quotes only the outer pair
  // is dropped.
  const Case cases[] = {
      {"password = plain", "plain"},
      {"password=  two words  ", "two words"},
      {"password = /data#comment", "/data"},
      {"password = \"/quoted.sock\" # comment", "/quoted.sock"},
      {"password = \"a # b\" # c", "a # b"},
      {"password = 'a\\'b # c' # d", "a'b # c"},
      {"password = \"say \\\"hi\\\" # not yet\"", "say \"hi\" # not yet"},
      {"password = /x ;not a comment", "/x ;not a comment"},
      {"password = ab;cd", "ab;cd"},
      {"password='it''s'", "it''s"},
      {"password = \"  spaced  \"", "  spaced  "},
      {"password = 'x\\'y'", "x'y"},
      {"password = \"tab\\there\\\\back\\sspace\\qz\\\"", "tab\there\\back space\\qz\\"},
      {"password = a\\nb\\rc\\bd", "a\nb\rc\bd"},
      {"password = C:\\\\dir\\\\", "C:\\dir\\"},
      {"password = ends\\", "ends\\"},
      {"password = \"unclosed # tail", "\"unclosed # tail"},
      {"password = 'mixed\"", "'mixed\""},
      {"password = \"", "\""},
      {"password = \"\"", ""},
      {"password = \"\"\"abc\"\"\"", "\"\"abc\"\""},
      {"password = `bt`", "`bt`"},
      {"password = x=y", "x=y"},
      {"password =", ""},
      {"password = $ecr3t!&'\"", "$ecr3t!&'\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto parsed = ParseOptionFile("[client]\n" + std::string(c.line) + "\n");
    ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
    EXPECT_EQ((*parsed)["client"]["password"], c.value);
  }
}

TEST(OptionFile, SectionsKeysAndComments) {
  auto parsed = ParseOptionFile(
      "top = 1\n"
      "# whole-line comment = no\n"
      "  ; another = no\n"
      "[Client] # the client's\n"
      "User = Root\n"
      "socket = /a\\\n"
      "host = h\n"
      "[mysqld]\n"
      "datadir = /d\n"
      "[client]\n"
      "user = again\n");
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  // Comparing the whole map also shows that the comment lines left no keys behind. [Client] and
  // [client] are one section, where user ends as again while socket and host from the first part
  // remain.
  EXPECT_EQ(*parsed, (OptionSections{
                         {"default", {{"top", "1"}}},
                         // No continuation lines: a backslash at the end stays in the value.
                         {"client", {{"user", "again"}, {"socket", "/a\\"}, {"host", "h"}}},
                         {"mysqld", {{"datadir", "/d"}}},
                     }));
}

TEST(OptionFile, ErrorsNameTheLineOnly) {
  // The only "=" of the flag line sits behind its "#", so no delimiter is left once the comment is
  // cut. Equality also proves that no text of the line is in the message.
  for (const auto& [text, error] : std::initializer_list<std::pair<std::string_view, std::string>>{
           {"[client]\n[mysqld\n", "unclosed section on line 2"},
           {"[client]\npassword = 'x'\nflag # password = 'y'\n",
            "key-value delimiter not found on line 3"},
       }) {
    SCOPED_TRACE(text);
    auto parsed = ParseOptionFile(text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().Message(), error);
  }
}

}  // namespace
}  // namespace agent::core::internal
