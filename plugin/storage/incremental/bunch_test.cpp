/*
 * Checks bunches and their cache against an in-memory archive place that counts how often a file
 * is opened. A test puts files under the names of bunch 7, asks a cache for that bunch and
 * compares what its size, meta reader and blob file give back. Meta streams are built record by
 * record, and the positions returned while appending later serve to read the records back. Order
 * matters: several tests ask while a file is absent and then add it.
 */
#include "plugin/storage/incremental/bunch.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/places/testing/memory_archive_place.h"
#include "plugin/storage/incremental/testing/meta_stream_writer.h"

namespace {

using namespace AppBackup::Incremental;
using error_testing::ThrownCode;
using incremental_testing::Bytes;
using session_testing::MemoryArchivePlace;

// An encoded item record that sets nothing but a uid of backup time 7; the tests tell records
// apart by name.
Bytes Header(const std::u16string& name) {
  IncrementalItemHeader header;
  header.uid = {name, 1, 7};
  return incremental_testing::WriteItemHeader(header);
}

// Chain 7 covering times 1 to 9, a non-empty record that shows whether the bunch meta was really
// decoded.
BunchMeta OneChain() {
  BunchMeta meta;
  meta.chains = {{7, 1, 9}};
  return meta;
}

class BunchTest : public ::testing::Test {
 protected:
  // Shared with the caches under test, so a file put here after a bunch was made is seen by that
  // bunch, and its opens can be counted.
  std::shared_ptr<MemoryArchivePlace> place_ = std::make_shared<MemoryArchivePlace>();
};

TEST_F(BunchTest, TheCacheKeepsOneBunchPerChainUntilRemoved) {
  const auto cache = CreateBunchCache(place_, u"");
  const auto first = cache->GetValue(7);
  EXPECT_EQ(first->GetId(), 7u);
  EXPECT_EQ(cache->GetValue(7), first);
  EXPECT_NE(cache->GetValue(8), first);
  cache->Remove(7);
  const auto again = cache->GetValue(7);
  // `first` still holds the removed bunch, so its address cannot be reused and unequal pointers
  // prove that a new object was made.
  EXPECT_NE(again, first);
  EXPECT_EQ(again->GetId(), 7u);
  EXPECT_EQ(place_->Opens(GetMetaStreamName(7)), 0);  // making bunches opens nothing
}

TEST_F(BunchTest, SizeCountsTheBlobFileOnlyBesideAMetaStreamAndKeepsOnlyNonZero) {
  EXPECT_EQ(GetMetaStreamName(7), u"bunch_7_incr_meta");
  EXPECT_EQ(GetBlobFileName(7), u"bunch_7_incr_blob");
  const auto bunch = CreateBunchCache(place_, u"")->GetValue(7);
  // A blob file alone gives 0, and that 0 is not kept: once the meta stream is there, the size
  // becomes 100 + 40 = 140.
  place_->Put(GetBlobFileName(7), Bytes(40));
  EXPECT_EQ(bunch->GetSize(), 0u);
  place_->Put(GetMetaStreamName(7), Bytes(100));
  EXPECT_EQ(bunch->GetSize(), 140u);
  // A recount would now give 1 + 40 = 41, so 140 shows that the first non-zero size was
  // remembered.
  place_->Put(GetMetaStreamName(7), Bytes(1));
  EXPECT_EQ(bunch->GetSize(), 140u);  // kept
  EXPECT_TRUE(DoesChainMetaExist(*place_, 7));
  EXPECT_FALSE(DoesChainMetaExist(*place_, 8));
}

TEST_F(BunchTest, AFailedMetaReaderIsMadeAgainOnceTheStreamExists) {
  const auto bunch = CreateBunchCache(place_, u"")->GetValue(7);
  EXPECT_NE(ThrownCode([&] { bunch->GetMetaReader(); }), 0u);
  incremental_testing::MetaStreamBuilder builder;
  const std::int64_t at = builder.Append(Header(u"plain"));
  place_->Put(GetMetaStreamName(7), builder.Finish(OneChain()));
  const auto reader = bunch->GetMetaReader();
  EXPECT_EQ(bunch->GetMetaReader(), reader);
  // One open failed before the stream existed and one succeeded; the repeated call above reused
  // the reader and opened nothing.
  EXPECT_EQ(place_->Opens(GetMetaStreamName(7)), 2);
  BunchMeta meta;
  reader->ReadMeta(meta);
  EXPECT_EQ(meta.chains, OneChain().chains);
  EXPECT_EQ(reader->ReadRawItem(at).uid.name, u"plain");
}

TEST_F(BunchTest, ABlobFileIsOpenedOnceAndHandsOutIndependentHandles) {
  const auto bunch = CreateBunchCache(place_, u"")->GetValue(7);
  EXPECT_NE(ThrownCode([&] { bunch->GetBlobFile(); }), 0u);
  place_->Put(GetBlobFileName(7), {1, 2, 3});
  const auto files = bunch->GetBlobFile();
  EXPECT_EQ(bunch->GetBlobFile(), files);
  std::unique_ptr<ri_file> a;
  std::unique_ptr<ri_file> b;
  files->GetValue(a);
  files->GetValue(b);
  // If the handles shared a position, `b` would read 3 after this seek; reading 1 shows that it
  // still stands at the start.
  a->Seek(2);
  std::uint8_t byte = 0;
  std::uint32_t done = 0;
  b->Read(&byte, 1, &done);
  EXPECT_EQ(byte, 1);
  // The failed attempt and the successful one; taking two handles added no open.
  EXPECT_EQ(place_->Opens(GetBlobFileName(7)), 2);
}

// Plain records, a window of two records, a plain record just after it, a second window, and a
// plain record between nothing: positions decide how each is read.
TEST_F(BunchTest, ItemsInsideEncryptedWindowsAreDecryptedAndOthersReadPlain) {
  incremental_testing::MetaStreamBuilder builder;
  const std::int64_t plain = builder.Append(Header(u"plain"));
  builder.BeginEncrypted(u"secret");
  const std::int64_t first_secret = builder.Append(Header(u"first secret"));
  const std::int64_t second_secret = builder.Append(Header(u"second secret"));
  builder.EndEncrypted();
  const std::int64_t after = builder.Append(Header(u"after the window"));
  builder.BeginEncrypted(u"secret");
  const std::int64_t third_secret = builder.Append(Header(u"third secret"));
  builder.EndEncrypted();
  const Bytes stream = builder.Finish(OneChain());
  place_->Put(GetMetaStreamName(7), stream);

  BunchFooter footer;
  // Takes the window bounds straight from the stream's footer, so the positions above are checked
  // without the reader under test.
  ReadBunchFooter(*incremental_testing::MemoryRiFile(stream), footer);
  ASSERT_EQ(footer.encrypted_ranges.size(), 2u);
  const EncryptedRange window = footer.encrypted_ranges[0];
  EXPECT_EQ(static_cast<std::uint64_t>(first_secret), window.begin);  // inner position 0
  EXPECT_GT(static_cast<std::uint64_t>(second_secret), window.begin);
  EXPECT_EQ(static_cast<std::uint64_t>(after), window.end);  // the end is outside
  EXPECT_EQ(static_cast<std::uint64_t>(third_secret), footer.encrypted_ranges[1].begin);

  const auto reader = CreateBunchCache(place_, u"secret")->GetValue(7)->GetMetaReader();
  // The second secret is read before the first, so the reader has to go back inside a window, and
  // a plain record comes between the two windows.
  const std::pair<std::int64_t, std::u16string> items[] = {
      {plain, u"plain"},
      {second_secret, u"second secret"},
      {first_secret, u"first secret"},
      {after, u"after the window"},
      {third_secret, u"third secret"},
  };
  for (const auto& [position, name] : items) {
    SCOPED_TRACE(position);
    EXPECT_EQ(reader->ReadRawItem(position).uid.name, name);
  }

  // Without the password the windows are refused and everything else reads.
  const auto locked = CreateBunchCache(place_, u"")->GetValue(7)->GetMetaReader();
  BunchMeta meta;
  locked->ReadMeta(meta);
  EXPECT_EQ(meta.chains, OneChain().chains);
  EXPECT_EQ(locked->ReadRawItem(after).uid.name, u"after the window");
  const Common::Error error = error_testing::Thrown([&] { locked->ReadRawItem(second_secret); });
  EXPECT_EQ(error.GetCode(), kPasswordRequiredErrorCode);
  EXPECT_EQ(error.GetText(), u"A password is required to access a protected archive.");

  // A wrong password fails, and fails again: a failed window is not kept half made.
  const auto wrong = CreateBunchCache(place_, u"wrong")->GetValue(7)->GetMetaReader();
  EXPECT_NE(ThrownCode([&] { wrong->ReadRawItem(first_secret); }), 0u);
  EXPECT_NE(ThrownCode([&] { wrong->ReadRawItem(first_secret); }), 0u);
}

}  // namespace
