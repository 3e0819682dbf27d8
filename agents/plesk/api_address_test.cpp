/*
 * Checks which address FirstIPv4 picks from a list, and its error when none has an IPv4 form.
 */
#include "agents/plesk/api_address.h"

#include <gtest/gtest.h>

namespace agent::plesk {
namespace {

// Where an address qualifies, the first three lists open with a different kind of entry or a later
// rival, so neither taking the last match nor skipping mapped addresses would pass.
TEST(FirstIPv4, TakesTheFirstAddressWithAnIPv4Form) {
  struct Case {
    std::vector<std::string> addresses;
    const char* chosen;  // empty: none qualifies
  };
  const Case cases[] = {
      {{"2001:db8::7", "192.0.2.7", "192.0.2.8"}, "192.0.2.7"},
      {{"fe80::1", "::ffff:192.0.2.9", "192.0.2.7"}, "192.0.2.9"},  // mapped: dotted in the URL
      {{"not-an-address", "", "10.0.0.1"}, "10.0.0.1"},
      {{"2001:db8::7", "::1"}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addresses.empty() ? "(none)" : c.addresses[0]);
    auto chosen = FirstIPv4(c.addresses);
    if (*c.chosen == '\0') {
      ASSERT_FALSE(chosen.ok());
      EXPECT_EQ(chosen.error().Message(), "No IPv4 address found for hostname");
    } else {
      ASSERT_TRUE(chosen.ok()) << chosen.error().Message();
      EXPECT_EQ(*chosen, c.chosen);
    }
  }
}

}  // namespace
}  // namespace agent::plesk
