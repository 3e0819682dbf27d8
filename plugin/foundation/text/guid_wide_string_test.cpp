/*
 * Compares the wide text for a GUID with a different value in each field, and for the zero GUID,
 * where every group must keep its leading zeros.
 */
#include "plugin/foundation/text/guid_wide_string.h"

#include <gtest/gtest.h>

namespace {

TEST(GuidToWideString, MatchesTheNarrowText) {
  Common::Guid guid;
  guid.data1 = 0x01234567;
  guid.data2 = 0x89AB;
  guid.data3 = 0x4DEF;
  const uint8_t tail[8] = {0x80, 0x01, 0x02, 0x03, 0xA4, 0xB5, 0xC6, 0xD7};
  std::copy(std::begin(tail), std::end(tail), guid.data4);
  EXPECT_EQ(GuidToWideString(guid), u"01234567-89AB-4DEF-8001-0203A4B5C6D7");
  EXPECT_EQ(GuidToWideString(Common::Guid{}), u"00000000-0000-0000-0000-000000000000");
}

}  // namespace
