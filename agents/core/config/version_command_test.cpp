/*
 * Checks the exact text of the version table and the identity record made from a vendor version
 * lookup, with literal inputs and a lambda in place of the real lookup.
 */
#include "agents/core/config/version_command.h"

#include <gtest/gtest.h>

#include "agents/core/config/event_identity.h"

namespace agent::core {
namespace {

// The longest label, "Build Number:", has 13 characters; one of padding and one separator put the
// values at column 16.
TEST(VersionTable, AlignsValuesAtTheSixteenthColumn) {
  // The record takes the commit before the branch, while the table prints the branch first.
  const ovra::VersionInfo version{"1.0.0", "22", "2026-08-31T09:37:47Z",
                                  "0123456789abcdef0123456789abcdef01234567", "master"};
  EXPECT_EQ(FormatVersionTable(version),
            "Version:       1.0.0\n"
            "Build Number:  22\n"
            "Build Date:    2026-08-31T09:37:47Z\n"
            "Brunch Name:   master\n"
            "Commit:        0123456789abcdef0123456789abcdef01234567\n");
  EXPECT_EQ(
      FormatVersionTable(ovra::VersionInfo{}),
      "Version:       \nBuild Number:  \nBuild Date:    \nBrunch Name:   \nCommit:        \n");
}

TEST(WrappedVendorVersion, NamesTheAgentOrIsEmptyOnFailure) {
  constexpr EventIdentity kIdentity{"Velmora Brisk Agent", "PLESK"};
  const auto ok =
      GetWrappedVendorVersion(kIdentity, [] { return base::Result<std::string>("18.0.61"); });
  EXPECT_EQ(ok.module_name, "Velmora Brisk Agent");
  EXPECT_EQ(ok.vendor_name, "PLESK");
  EXPECT_EQ(ok.vendor_version, "18.0.61");
  EXPECT_FALSE(ok.error);
  // A failed lookup blanks the module and vendor names too, leaving only the error.
  const auto bad = GetWrappedVendorVersion(
      kIdentity, [] { return base::Result<std::string>(base::NewError("no panel")); });
  EXPECT_EQ(bad.module_name, "");
  EXPECT_EQ(bad.vendor_name, "");
  EXPECT_EQ(bad.vendor_version, "");
  EXPECT_EQ(bad.error.Message(), "no panel");
}

}  // namespace
}  // namespace agent::core
