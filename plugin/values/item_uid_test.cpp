/*
 * Pins the ordering of ItemUid key by key, and its default value.
 */
#include "plugin/values/item_uid.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace AppBackup {
namespace {

TEST(ItemUid, OrdersByTimeThenTypeThenNameUnits) {
  struct Case {
    const char* label;
    ItemUid less;
    ItemUid greater;
  };
  constexpr std::int64_t kTopBitSet = INT64_MIN + 5;  // 0x8000000000000005 as stored
  const Case kCases[] = {
      {"time first, whatever type and name", {u"z", 9, 1}, {u"a", 0, 2}},
      {"a time with the top bit set is negative", {u"a", 0, kTopBitSet}, {u"a", 0, 0}},
      {"type before name", {u"z", 1, 5}, {u"a", 2, 5}},
      {"name when time and type tie", {u"a", 1, 5}, {u"b", 1, 5}},
      {"a proper prefix first", {u"ab", 1, 5}, {u"abc", 1, 5}},
      {"units compare unsigned", {u"\u7FFF", 1, 5}, {u"\u8000", 1, 5}},
      {"surrogate units too", {std::u16string(1, char16_t{0xD800}), 1, 5}, {u"\uFFFF", 1, 5}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    // Both directions and self-comparison are checked, as ordered containers need a strict order.
    EXPECT_TRUE(c.less < c.greater);
    EXPECT_FALSE(c.greater < c.less);
    EXPECT_FALSE(c.less < c.less);
  }
}

TEST(ItemUid, DefaultIsEmptyNameTypeZeroTimeZero) {
  const ItemUid uid;
  EXPECT_EQ(uid, (ItemUid{u"", 0, 0}));
}

}  // namespace
}  // namespace AppBackup
