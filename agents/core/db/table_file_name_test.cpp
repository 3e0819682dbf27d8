#include "agents/core/db/table_file_name.h"

#include <gtest/gtest.h>

namespace agent::core {
namespace {

TEST(TableFileName, EscapesWhatTheServersEscape) {
  const struct {
    std::string_view name;
    std::optional<std::string> file;
  } cases[] = {
      {"shop_1", "shop_1"},
      {"order-items", "order@002ditems"},
      {"a b.c", "a@0020b@002ec"},
      {"@$", "@0040@0024"},
      {"\xe6\x97\xa5\xe6\x9c\xac", "@65e5@672c"},  // two CJK characters
      {"caf\xc3\xa9", std::nullopt},               // a letter with a two-character form
      {"bad\xff", std::nullopt},
      {"cut\xe6\x97", std::nullopt},
      {"\xc1\xa1", std::nullopt},                  // "a" over-long
      {"x\xc0\x80", std::nullopt},                 // NUL over-long
      {"\xe0\x81\xa1", std::nullopt},              // "a" in three bytes
      {"\xe0\x9f\xbf", std::nullopt},              // U+07FF in three bytes
      {"\xed\xa0\x80", std::nullopt},              // a high surrogate half
      {"\xed\xbf\xbf", std::nullopt},              // a low one
      {"\xdf\xbf", "@07ff"},                       // the last two-byte character
      {"\xe0\xa0\x80", "@0800"},                   // the first three-byte one
      {"\xed\x9f\xbf\xee\x80\x80", "@d7ff@e000"},  // beside the surrogates
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TableFileName(c.name), c.file) << c.name;
  }
}

}  // namespace
}  // namespace agent::core
