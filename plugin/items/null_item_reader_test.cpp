/*
 * Pins down the contract of the empty reader and the refusing writer through their factory
 * functions. Output arguments are filled beforehand, which shows whether a call clears them or
 * leaves them alone. Errors are checked by code and by text or recorded function name, so a wrong
 * rank, tag or method name is caught as well.
 */
#include "plugin/items/null_item_reader.h"

#include <gtest/gtest.h>

#include <functional>

#include "plugin/foundation/errors/testing/error_testing.h"

namespace AppBackup {
namespace {

using error_testing::ExpectThrown;
using error_testing::ThrownCode;

TEST(NullItemReader, ReportsNothing) {
  const auto reader = CreateNullItemReader();
  // Starts non-empty: with an empty vector the test would pass even if the reader never touched
  // it.
  std::vector<std::uint32_t> ranks{1, 2};
  reader->GetAttributeRanks(ranks);
  EXPECT_TRUE(ranks.empty());
  std::vector<BlockInfo> infos{{1, 2}};
  reader->GetBlobInfos(infos);
  EXPECT_TRUE(infos.empty());
  for (std::uint32_t rank : {0u, 255u, kItemLayerRank}) EXPECT_FALSE(reader->HasAttributes(rank));
  EXPECT_EQ(reader->FindChild({u"a", 0, 0}), nullptr);
  const auto children = reader->GetChildren();
  EXPECT_FALSE(children->IsValid());
  // The first enumerator is still alive here, so differing addresses prove that there are two
  // objects.
  EXPECT_NE(reader->GetChildren(), children) << "a new enumerator on each call";
  EXPECT_EQ(reader->GetRank(), 0u);
  EXPECT_EQ(reader->GetUid(), ItemUid{});
}

TEST(NullItemReader, MissingPropertiesAndBlobsNameTheRankAndTag) {
  const auto reader = CreateNullItemReader();
  auto kept = std::make_shared<PropertyMap>();
  PropertyMapHolder holder = kept;
  const Common::Error properties = ExpectThrown([&] { reader->ReadProperties(3, holder); });
  EXPECT_EQ(properties.GetCode(), kItemPropertiesNotFoundErrorCode);
  EXPECT_EQ(properties.GetText(), u"Cannot find the item properties with rank '3'.");
  // Compares pointers, not contents: the holder must still refer to the very same map after the
  // throw.
  EXPECT_EQ(holder, kept) << "the holder is untouched";
  const Common::Error blob = ExpectThrown([&] { reader->ReadBlob(255); });
  EXPECT_EQ(blob.GetCode(), kItemBlobNotFoundErrorCode);
  EXPECT_EQ(blob.GetText(), u"Cannot find the item blob with tag '255'.");
}

TEST(InvalidItemWriter, RefusesAllButClose) {
  const auto writer = CreateInvalidItemWriter();
  BlobRecord blob;
  ItemRecord item;
  // Each name serves twice, as the trace label and as the function name expected in the error
  // record. The lambdas capture the writer and the records by reference, so those must outlive the
  // table.
  const std::pair<const char*, std::function<void()>> kOperations[] = {
      {"WriteProperties", [&] { writer->WriteProperties(0, nullptr); }},
      {"CreateBlob", [&] { writer->CreateBlob(blob); }},
      {"WriteBlob", [&] { writer->WriteBlob(blob); }},
      {"GetPath", [&] { writer->GetPath(); }},
      {"CreateChild", [&] { writer->CreateChild(1, {}); }},
      {"AddChildReference", [&] { writer->AddChildReference(u"a"); }},
      {"CreateReferencedChild", [&] { writer->CreateReferencedChild(1, {}); }},
      {"RemoveChild", [&] { writer->RemoveChild(u"a"); }},
      {"AddChild", [&] { writer->AddChild(item); }},
  };
  for (const auto& [name, operation] : kOperations) {
    SCOPED_TRACE(name);
    const Common::Error error = ExpectThrown(operation);
    EXPECT_EQ(error.GetCode(), kOperationNotSupportedErrorCode);
    EXPECT_STREQ(error.GetRecord()->function, name);
  }
  // Runs last and outside the table; an exception from it would fail the test.
  writer->Close();
}

}  // namespace
}  // namespace AppBackup
