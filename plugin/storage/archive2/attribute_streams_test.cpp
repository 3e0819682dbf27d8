/*
 * Checks the attribute file objects against a fake item that holds one resident and one
 * nonresident attribute. Output tests write through a stream and inspect the node behind the item,
 * while input tests place a cursor, wrap it, and compare what is read with known content. Failures
 * are provoked by a limit on engine writes or by a negative seek, and later calls must then do
 * nothing.
 */
#include "plugin/storage/archive2/attribute_streams.h"

#include <gtest/gtest.h>

#include <string>

#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/operations/checked_operations.h"
#include "plugin/progress/progress.h"
#include "plugin/storage/archive2/testing/fake_engine.h"

namespace AppBackup::Archive2 {
namespace {

using archive2_testing::FakeNode;
using archive2_testing::MakeFakeItem;

constexpr std::uint64_t kNoPosition = ~std::uint64_t{0};

// Steps of seven run through all ten digits before repeating (0741852963), so a read that starts
// one to nine bytes off gives different text.
std::string Digits(std::size_t size) {
  std::string text(size, '0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('0' + i * 7 % 10);
  return text;
}

// Makes a single Read call and cuts the text to the count reported, so a short read is visible to
// the test.
std::string ReadAll(ri_file& file, std::uint32_t size) {
  std::string text(size, '\0');
  std::uint32_t done = 0;
  file.Read(text.data(), size, &done);
  text.resize(done);
  return text;
}

// The item works on the same node the tests look at, so attributes added after the item was made
// are visible through it.
struct Archive2AttributeStreams : ::testing::Test {
  Archive2AttributeStreams() {
    node->attributes.push_back({0x000003C1, 0, "header"});
    node->attributes.push_back({0x00000107, 1, Digits(5000)});
  }
  std::shared_ptr<FakeNode> node = std::make_shared<FakeNode>();
  std::unique_ptr<ArchiveApi::Item> item = MakeFakeItem(node);
};

TEST_F(Archive2AttributeStreams, OutputStreamEmptiesThenAppends) {
  Archive2OutputStream output(*item, 0x00000107, kNonresident);
  // Building the stream has already removed the old 5000 bytes; the attribute comes back with the
  // first write.
  ASSERT_EQ(node->Find(0x107, false), nullptr);
  CheckedWrite({}, output, "ab", 2);
  CheckedWrite({}, output, "cde", 3);
  EXPECT_EQ(node->Find(0x107, false)->value, "abcde");
  EXPECT_EQ(node->Find(0x3C1, true)->value, "header");
}

// One write is let through. Emptying the attribute in the constructor does not use it up, so the
// first Write succeeds and the second fails.
TEST_F(Archive2AttributeStreams, OutputStreamKeepsAnEngineFailure) {
  *node->writes_before_failure = 1;
  Archive2OutputStream output(*item, 0x000001C4, kResident);
  // Starts at a value no write here returns, so the test can tell that the count was set.
  std::uint32_t done = 9;
  output.Write("ab", 2, &done);
  EXPECT_EQ(done, 2u);
  output.Write("cd", 2, &done);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(output.GetError().GetCode(), 0x1703E9u);
  *node->writes_before_failure = -1;
  output.Write("ef", 2, &done);  // nothing more once failed
  EXPECT_EQ(done, 0u);
  // Bytes accepted before the failure stay in the attribute.
  EXPECT_EQ(node->Find(0x1C4, true)->value, "ab");
}

TEST_F(Archive2AttributeStreams, WrapperSeeksAndReadsFromKeyPoints) {
  std::unique_ptr<AttributeCursor> cursor = EnumAttributes(*item, kNonresident);
  ASSERT_TRUE(FindAttributeByTag(*cursor, 0x07));
  EXPECT_EQ(cursor->GetId(), 0x107u);
  // A read before the wrapper does not move where it starts.
  char scratch[10];
  cursor->Read(scratch, sizeof(scratch));
  AttributeStreamWrapper stream(*cursor);
  // A relative move by zero reports the position without changing it.
  EXPECT_EQ(stream.SeekRel(0), 0u);
  EXPECT_EQ(ReadAll(stream, 4), Digits(5000).substr(0, 4));
  struct Case {
    std::uint64_t offset;
    std::uint64_t reached;
  };
  // The offsets go forward, back and forward again, and each is followed by a read, so the
  // position must be right both before and after reading. Offset 9000 is clamped to 5000, where
  // the read gives nothing.
  for (const Case c : {Case{2500, 2500}, Case{999, 999}, Case{4000, 4000}, Case{9000, 5000}}) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(stream.Seek(c.offset), c.reached);
    EXPECT_EQ(ReadAll(stream, 6), Digits(5000).substr(c.reached, 6));
  }
  EXPECT_EQ(stream.SeekEnd(-3), 4997u);
  EXPECT_EQ(stream.GetSize(), 5000u);
  // Read as a signed number this is -6, so it is refused rather than clamped to the size.
  EXPECT_EQ(stream.Seek(~std::uint64_t{0} - 5), kNoPosition);
  EXPECT_EQ(stream.GetError().GetCode(), kFileInvalidUsage);
  // The stored error persists: reads now give nothing and the size is no longer reported.
  EXPECT_EQ(ReadAll(stream, 4), "");
  EXPECT_EQ(stream.GetSize(), kNoPosition);
}

TEST_F(Archive2AttributeStreams, FindByTagLooksAtTheKindAlone) {
  std::unique_ptr<AttributeCursor> resident = EnumAttributes(*item, kResident);
  ASSERT_TRUE(FindAttributeByTag(*resident, 0xC1));
  EXPECT_EQ(resident->GetId(), 0x000003C1u);
  // The search continues behind the attribute already found, and no second one has this tag.
  EXPECT_FALSE(FindAttributeByTag(*resident, 0xC1));
  std::unique_ptr<AttributeCursor> nonresident = EnumAttributes(*item, kNonresident);
  EXPECT_FALSE(FindAttributeByTag(*nonresident, 0xC1));
}

TEST_F(Archive2AttributeStreams, CopiesAnAttributeIntoAResidentOne) {
  auto target_node = std::make_shared<FakeNode>();
  auto target = MakeFakeItem(target_node);
  std::unique_ptr<AttributeCursor> cursor = EnumAttributes(*item, kResident);
  // The copy takes the attribute the cursor stands on, so the cursor has to be moved onto one
  // first.
  ASSERT_TRUE(cursor->MoveNext());
  const CopyStreamOptions options{false, CreateSharedStreamBufferProvider(),
                                  CreateNullProgressUnit()};
  CopyResidentAttribute(options, *cursor, *target);
  ASSERT_NE(target_node->Find(0x3C1, true), nullptr);
  EXPECT_EQ(target_node->Find(0x3C1, true)->value, "header");
}

}  // namespace
}  // namespace AppBackup::Archive2
