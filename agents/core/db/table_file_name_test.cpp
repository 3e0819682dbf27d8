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
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TableFileName(c.name), c.file) << c.name;
  }
}

}  // namespace
}  // namespace agent::core
