/*
 * Checks the naming, reading and removal of deduplication bookkeeping on property maps built in
 * memory. Helpers serialize a tag list and reduce a map to its names; table-driven cases then
 * compare what removal leaves behind. Good lists must change the caller's own map, and bad ones
 * must throw before anything in it has changed.
 */
#include "plugin/bridge/deduplication_properties.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/serialize/flat_format.h"
#include "plugin/serialize/flat_serializer.h"

namespace AppBackup {
namespace {

// The stored list: a flat record with header, the count in field 1, one byte field 2 per tag.
PropertyBytes TagList(const std::vector<std::uint8_t>& tags, std::uint64_t count) {
  FlatSerializer writer(kLatestFlatFormatVersion, 1, 0);
  writer.Reset();
  // The count is written apart from the tags, so a test can claim more tags than the record holds.
  writer.WritePod(1, kFlatVarUInt, count);
  for (const std::uint8_t tag : tags) writer.WritePod(2, kFlatByte, tag);
  const std::vector<std::uint8_t> record = writer.TakeResult();
  return PropertyBytes(record.begin(), record.end());
}

PropertyBytes TagList(const std::vector<std::uint8_t>& tags) { return TagList(tags, tags.size()); }

// Names come in the map's iteration order, which the expected lists have to follow.
std::vector<std::string> Names(const PropertyMap& map) {
  std::vector<std::string> names;
  for (const auto& [name, value] : map) names.push_back(name);
  return names;
}

TEST(DeduplicationProperties, BlockHashNamesCarryTheTagInDecimal) {
  EXPECT_EQ(GetBlockHashesPropertyName(0), "BlockHashes0");
  EXPECT_EQ(GetBlockHashesPropertyName(12), "BlockHashes12");
  EXPECT_EQ(GetBlockHashesPropertyName(255), "BlockHashes255");
}

TEST(DeduplicationProperties, RemovesTheListAndTheHashesItNames) {
  // Removal goes by name alone, so one arbitrary value can stand for the hashes of every tag.
  const PropertyValueType hashes = PropertyBytes{1, 2, 3};
  const struct {
    const char* name;
    PropertyMap map;
    std::vector<std::string> left;
  } cases[] = {
      {"no list: nothing changes",
       {{"BlockHashes3", hashes}, {"other", true}},
       {"BlockHashes3", "other"}},
      {"tags 3 and 12 go, 7 and the rest stay",
       {{kDeduplicatedBlobsProperty, TagList({3, 12})},
        {"BlockHashes3", hashes},
        {"BlockHashes12", hashes},
        {"BlockHashes7", hashes},
        {"other", std::uint64_t{1}}},
       {"BlockHashes7", "other"}},
      {"tags 0 and 255",
       {{kDeduplicatedBlobsProperty, TagList({0, 255})},
        {"BlockHashes0", hashes},
        {"BlockHashes255", hashes}},
       {}},
      {"a tag twice counts once",
       {{kDeduplicatedBlobsProperty, TagList({5, 5})}, {"BlockHashes5", hashes}},
       {}},
      {"an empty list removes only itself",
       {{kDeduplicatedBlobsProperty, TagList({})}, {"BlockHashes1", hashes}},
       {"BlockHashes1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case works on its own copy, because removal edits the map it is given.
    auto map = std::make_shared<PropertyMap>(c.map);
    const PropertyMapHolder result = RemoveDeduplicationProperties(map);
    // This compares pointers, not contents: the holder returned must be the one passed in.
    EXPECT_EQ(result, map) << "changed in place";
    EXPECT_EQ(Names(*result), c.left);
  }
}

TEST(DeduplicationProperties, ABadListFailsAndLeavesTheMapAsItWas) {
  // The cases break at different points: the text fails the conversion to bytes, the oversized
  // count lets two tags be read and then runs out of data at the third, and the lone byte is too
  // little for a record.
  const struct {
    const char* name;
    PropertyValueType list;
  } cases[] = {
      {"text instead of bytes", std::string("3,12")},
      {"a count beyond the data", TagList({1, 2}, 1ULL << 40)},
      {"no record at all", PropertyBytes{0x01}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto map = std::make_shared<PropertyMap>(
        PropertyMap{{kDeduplicatedBlobsProperty, c.list}, {"BlockHashes1", true}});
    // A copy of the contents, not of the pointer; otherwise the comparison after the throw would
    // hold the map against itself.
    const PropertyMap before = *map;
    // "BlockHashes1" is the property at stake: in the oversized case tag 1 is read successfully
    // before the failure, yet its hashes must still be there afterwards.
    EXPECT_TRUE(error_testing::Thrown([&] { RemoveDeduplicationProperties(map); }).HasError());
    EXPECT_EQ(*map, before);
  }
}

}  // namespace
}  // namespace AppBackup
