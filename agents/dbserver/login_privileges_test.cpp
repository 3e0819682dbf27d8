/*
 * Checks how lines of SHOW GRANTS are reduced to a flat list of global privileges, using literal
 * lines and no server.
 */
#include "agents/dbserver/login_privileges.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace agent::dbserver {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// Only grants on *.* count, a role's grant and those on databases, tables or proxies give none.
TEST(GlobalPrivilegesOf, TakesTheListsOfGrantsOnEverything) {
  // The role grant has no " ON ", the SET line does not start with "GRANT ", and the rest name
  // something other than *.*. The trailing WITH GRANT OPTION lies after the list, so it adds
  // nothing.
  EXPECT_THAT(GlobalPrivilegesOf({
                  "GRANT `restorer` TO `a`@`localhost`",
                  "GRANT SELECT, LOCK TABLES ON *.* TO `a`@`localhost` WITH GRANT OPTION",
                  "GRANT PROCESS ON *.* TO `restorer`",
                  "GRANT ALL PRIVILEGES ON `shop`.* TO `a`@`localhost`",
                  "GRANT SELECT (id) ON `shop`.`t` TO `a`@`localhost`",
                  "GRANT PROXY ON ``@`%` TO `a`@`localhost`",
                  "SET DEFAULT ROLE `restorer` FOR `a`@`localhost`",
              }),
              ElementsAre("SELECT", "LOCK TABLES", "PROCESS"));
  // USAGE is passed on as it stands; it matches no required privilege.
  EXPECT_THAT(GlobalPrivilegesOf({"GRANT USAGE ON *.* TO `a`@`%`"}), ElementsAre("USAGE"));
  EXPECT_THAT(GlobalPrivilegesOf({}), IsEmpty());
  EXPECT_THAT(GlobalPrivilegesOf({"GRANT ALL PRIVILEGES ON *.* TO `root`@`localhost`"}),
              UnorderedElementsAreArray(kRestoreLoginPrivileges));
}

}  // namespace
}  // namespace agent::dbserver
