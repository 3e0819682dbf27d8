#include "agents/restoreenv/request_fields.h"

#include <gtest/gtest.h>

namespace agent::restoreenv {
namespace {

using Json = nlohmann::json;

// Null keeps what a field held; a value of its type replaces it; any other type is refused with
// the member's name and the value as it came, and leaves the field alone.
TEST(RequestFields, NullKeepsTheFieldAndAnotherTypeIsNamedWithItsValue) {
  struct Case {
    const char* json;
    const char* flag_error;  // "" when decoded into a bool that starts true
    bool flag;
    const char* text_error;  // "" when decoded into a text that starts "kept"
    const char* text;
  };
  const Case kCases[] = {
      {"null", "", true, "", "kept"},
      {"false", "", false, "wrong format of the 'k' received: false", "kept"},
      {"\"x\"", "wrong format of the 'k' received: \"x\"", true, "", "x"},
      {"1", "wrong format of the 'k' received: 1", true, "wrong format of the 'k' received: 1",
       "kept"},
      {"[true]", "wrong format of the 'k' received: [true]", true,
       "wrong format of the 'k' received: [true]", "kept"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    const Json raw = Json::parse(c.json);
    bool flag = true;
    std::string text = "kept";
    EXPECT_EQ(DecodeRequestField(raw, flag, "k").Message(), c.flag_error);
    EXPECT_EQ(flag, c.flag);
    EXPECT_EQ(DecodeRequestField(raw, text, "k").Message(), c.text_error);
    EXPECT_EQ(text, c.text);
  }
}

// Below a home the copy takes "a", "/a", "a/" and "./a" for one file: a list naming it in two of
// these spellings names it twice.
TEST(RefuseRepeatedPaths, SpellingsOfOneFileBelowAHomeAreOneFile) {
  for (const auto& [first, second] :
       {std::pair{"a", "/a"}, std::pair{"a", "a/"}, std::pair{"./a", "/a/"},
        std::pair{"a/b", "a//b/."}, std::pair{"/a/./b", "a/b"}}) {
    SCOPED_TRACE(std::string(first) + " " + second);
    EXPECT_EQ(
        RefuseRepeatedPaths("files", {first, second}).Message(),
        "wrong format of the 'files' received: \"" + std::string(second) + "\" is given twice");
  }
  EXPECT_FALSE(RefuseRepeatedPaths("files", {"a", "a/b", "b/a", "/b"}));
}

}  // namespace
}  // namespace agent::restoreenv
