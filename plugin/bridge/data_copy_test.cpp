/*
 * Runs both copy steps between in-memory fake storages and inspects the target's contents and its
 * journal of calls. The contents show what was kept or dropped, while the journal shows which
 * writes happened and in what order.
 */
#include "plugin/bridge/data_copy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/bridge/deduplication_properties.h"
#include "plugin/items/testing/fake_tree_storage.h"
#include "plugin/serialize/flat_format.h"
#include "plugin/serialize/flat_serializer.h"

namespace AppBackup {
namespace {

using testing::FakeTreeStorage;

// Builds a serialized list naming a single tag: the count 1 in field 1, then the tag in field 2.
PropertyBytes ListOfTag(std::uint8_t tag) {
  FlatSerializer writer(kLatestFlatFormatVersion, 1, 0);
  writer.Reset();
  writer.WritePod(1, kFlatVarUInt, std::uint64_t{1});
  writer.WritePod(2, kFlatByte, tag);
  const std::vector<std::uint8_t> record = writer.TakeResult();
  return PropertyBytes(record.begin(), record.end());
}

TEST(DataCopy, PropertiesOfClientRanksAndTheLegacyBlobRankOnly) {
  // The list names tag 4, so "BlockHashes4" goes together with it where bookkeeping is dropped,
  // while "keep" and "secret" are ordinary properties.
  const PropertyMap bookkept{{kDeduplicatedBlobsProperty, ListOfTag(4)},
                             {"BlockHashes4", true},
                             {"keep", std::uint64_t{1}},
                             {"secret", true}};
  FakeTreeStorage source({.name = u"root",
                          .properties = {{0, {{"keep", true}, {"secret", true}}},
                                         {254, bookkept},
                                         {255, bookkept},
                                         {256, {{"x", true}}},
                                         {1000, {{"x", true}}},
                                         {65536, {{"x", true}}},
                                         {65537, bookkept}}});
  FakeTreeStorage target({.name = u"root"});
  auto writer = target.OpenWriter();
  // "secret" is excluded for rank 0 only and therefore survives at 255; "absent" exists nowhere
  // and must do no harm.
  CopyDataProperties(*source.OpenReader(), *writer, {{0, {"secret", "absent"}}});
  // Ranks 256, 1000 and 65536 must not even cause an empty write, although 65536 is directly
  // beside the copied 65537.
  EXPECT_EQ(target.Journal(),
            (std::vector<std::string>{"WriteProperties 0", "WriteProperties 254",
                                      "WriteProperties 255", "WriteProperties 65537"}));
  const auto& copied = target.Root().properties;
  EXPECT_EQ(copied.at(0), (PropertyMap{{"keep", true}}));
  EXPECT_EQ(copied.at(254), bookkept) << "only 255 and 65537 lose the bookkeeping";
  EXPECT_EQ(copied.at(255), (PropertyMap{{"keep", std::uint64_t{1}}, {"secret", true}}));
  EXPECT_EQ(copied.at(65537), copied.at(255));
  EXPECT_EQ(source.Root().properties.at(255), bookkept) << "the source is not changed";
}

TEST(DataCopy, BlobsInTheSourcesOrderAndNothingWithoutBlobs) {
  FakeTreeStorage empty({.name = u"root"});
  FakeTreeStorage target({.name = u"root"});
  auto writer = target.OpenWriter();
  CopyDataBlobs(*empty.OpenReader(), *writer);
  EXPECT_TRUE(target.Journal().empty());
  // Three full copy blocks and 5 bytes, 3145733 in total, so the last read is a short one.
  const std::string large(3 * kCopyBlockBytes + 5, 'z');
  FakeTreeStorage source({.name = u"root", .blobs = {{2, "two"}, {9, large}}});
  CopyDataBlobs(*source.OpenReader(), *writer);
  EXPECT_EQ(target.Root().blobs, source.Root().blobs);
  const auto journal = target.Journal();
  // The same target served the empty copy above, so this also confirms that nothing was journalled
  // before the first blob.
  EXPECT_EQ(journal.front(), "CreateBlob 2");
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "CloseBlob"), 2);
}

}  // namespace
}  // namespace AppBackup
