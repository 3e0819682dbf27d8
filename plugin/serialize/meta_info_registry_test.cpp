/*
 * Checks the table that GetMetaInfoRegistrations returns, first the shape shared by its 175
 * entries and then which of them carry property traits. Find picks an entry by the text of its
 * qualified name, and Keys flattens a property map into a list of names while checking the one
 * trait behind each. The tests only read the table, so they can run in any order.
 */
#include "plugin/serialize/meta_info_registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace Serialization {
namespace {

// Compares characters, since the argument and the stored name are separate pointers. An unknown
// name throws, so a misspelt lookup fails the test.
const TypeRegistration& Find(const char* name) {
  for (const auto& registration : GetMetaInfoRegistrations()) {
    if (std::strcmp(registration.qualified_name, name) == 0) return registration;
  }
  throw std::runtime_error(name);
}

// The keys come out in map order, by character, so callers compare against a sorted list.
std::vector<std::string> Keys(const PropertyTraitMap& map) {
  std::vector<std::string> keys;
  for (const auto& [key, list] : map) {
    keys.emplace_back(key);
    EXPECT_EQ(list->size(), 1u);
    EXPECT_STREQ(list->front().name, "Obscured");
    EXPECT_STREQ(list->front().valueKind, "NilValue");
    EXPECT_TRUE(list->front().value != nullptr && *list->front().value == '\0');
  }
  return keys;
}

TEST(MetaInfoRegistry, EveryTypeHasOneIsTraitUnderAUniqueName) {
  const auto registrations = GetMetaInfoRegistrations();
  // Asserted, not expected, because front(), [1] and back() below need a filled table.
  ASSERT_EQ(registrations.size(), 175u);
  std::set<std::string> names;
  for (const auto& registration : registrations) {
    SCOPED_TRACE(registration.qualified_name);
    names.insert(registration.qualified_name);
    ASSERT_EQ(registration.traits->size(), 1u);
    const MetaInfoTrait& trait = registration.traits->front();
    EXPECT_STREQ(trait.name, "Is");
    EXPECT_STREQ(trait.valueKind, "StringValue");
    EXPECT_STREQ(trait.value, registration.qualified_name);
  }
  // The set drops duplicates, so 175 names from 175 entries means that no two share one.
  EXPECT_EQ(names.size(), 175u);
  EXPECT_STREQ(registrations.front().qualified_name, "AppBackup::ArchiveProtectionConfiguration");
  EXPECT_STREQ(registrations[1].qualified_name, "Connectivity::Logon");
  EXPECT_STREQ(registrations.back().qualified_name, "AccessManagement::Logon");
}

TEST(MetaInfoRegistry, OnlyTheTwoCredentialTypesMarkProperties) {
  const PropertyTraitMap* logon = Find("Connectivity::Logon").property_traits;
  ASSERT_NE(logon, nullptr);
  EXPECT_EQ(Keys(*logon), (std::vector<std::string>{"Password", "User"}));
  const std::string password = "Password";  // another address than the stored key
  EXPECT_EQ(logon->count(password.c_str()), 1u);
  const PropertyTraitMap* protection =
      Find("AppBackup::ArchiveProtectionConfiguration").property_traits;
  ASSERT_NE(protection, nullptr);
  EXPECT_EQ(Keys(*protection), (std::vector<std::string>{"Password"}));
  int with_traits = 0;
  for (const auto& registration : GetMetaInfoRegistrations()) {
    if (registration.property_traits != nullptr) ++with_traits;
  }
  EXPECT_EQ(with_traits, 2);
  // These two share their last name part with the marked types but live in other namespaces, so
  // they must stay unmarked.
  EXPECT_EQ(Find("ConfigurationManagement::ArchiveProtectionConfiguration").property_traits,
            nullptr);
  EXPECT_EQ(Find("AccessManagement::Logon").property_traits, nullptr);
}

}  // namespace
}  // namespace Serialization
