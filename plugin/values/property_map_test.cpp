/*
 * Checks the look-ups for present, absent and unconvertible values, and the merging of two maps.
 */
#include "plugin/values/property_map.h"

#include <gtest/gtest.h>

#include "plugin/values/internal/values_testing.h"

namespace AppBackup {
namespace {

TEST(GetTreeProperty, MissingNameRaisesWithTheName) {
  const PropertyMap empty;
  try {
    GetTreeProperty(empty, "BackupTime");
    FAIL() << "nothing thrown";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), kRequiredPropertyMissingErrorCode);
    EXPECT_EQ(error.GetText(), u"The required property 'BackupTime' is missing.");
    // The record carries the function name given where the error is raised, not one taken from the
    // caller.
    EXPECT_STREQ(error.GetRecord()->function, "GetTreeProperty");
  }
  const PropertyMap map = {{"BackupTime", std::uint64_t{5}}};
  EXPECT_EQ(GetPropertyValue(map, "BackupTime"), PropertyValueType(std::uint64_t{5}));
}

TEST(FindPropertyValue, ReturnsACopy) {
  PropertyMap map = {{"Blob", PropertyBytes{1, 2}}};
  EXPECT_TRUE(FindPropertyValue(map, "Other").IsEmpty());
  auto found = FindPropertyValue(map, "Blob");
  ASSERT_TRUE(found.HasValue());
  // Appends to the returned bytes; the map must still hold two.
  std::get<PropertyBytes>(found.Get()).push_back(3);
  EXPECT_EQ(map["Blob"], PropertyValueType(PropertyBytes{1, 2}));
}

TEST(OverrideProperties, ReplacesValuesAndKindsAndKeepsTheRest) {
  const PropertyMap source = {{"A", std::uint64_t{1}}};
  // "A" starts as text so that the override has to change its kind as well as its value.
  PropertyMap target = {{"A", std::string("text")}, {"B", true}};
  OverrideProperties(source, target);
  EXPECT_EQ(target, (PropertyMap{{"A", std::uint64_t{1}}, {"B", true}}));
  OverrideProperties(PropertyMap{}, target);
  EXPECT_EQ(target.size(), 2u);
}

TEST(TypedProperties, DefaultOnlyWhenAbsent) {
  const PropertyMap map = {{"yes", std::string("yes")},
                           {"zero", std::string("0")},
                           {"big", std::uint64_t{1} << 32},
                           {"method", std::uint64_t{3}}};
  using values_testing::Outcome;
  // The default is true, so "false" for the stored "0" can only come from the conversion.
  auto flag = [&](const char* name) {
    return Outcome(
        [&] { return std::string(GetBoolProperty(map, name, true) ? "true" : "false"); });
  };
  auto method = [&](const char* name) {
    return Outcome([&] {
      // The default 7 differs from the stored 3, which tells the two sources apart.
      return std::to_string(static_cast<std::uint32_t>(GetIntProperty(map, name, BackupMethod{7})));
    });
  };
  // "yes" is not decimal digits, so it raises the type mismatch and does not fall back to the
  // default.
  EXPECT_EQ(flag("yes"), "err:15E0002");
  EXPECT_EQ(flag("zero"), "false");
  EXPECT_EQ(flag("absent"), "true");
  EXPECT_EQ(method("big"), "err:15D0034");
  EXPECT_EQ(method("method"), "3");
  EXPECT_EQ(method("absent"), "7");
}

}  // namespace
}  // namespace AppBackup
