/*
 * Checks the metadata queries on records built in place, and the generator on a stream in a memory
 * place. The query tests arrange ranges and roots so that list order, time order and overlaps give
 * different answers. The generator tests compare the place's open and read counts to tell a kept
 * result from a repeated load.
 */
#include "plugin/storage/incremental/metadata.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/storage/incremental/bunch.h"
#include "plugin/storage/incremental/testing/chain_files.h"

namespace {

using namespace AppBackup::Incremental;
using session_testing::MemoryArchivePlace;

RootItemDescriptor Root(std::int64_t time, std::u16string name = u"Session") {
  RootItemDescriptor root;
  root.item = {time * 10, time, std::move(name)};
  return root;
}

// Walks the enumerator to its end, so an enumerator can be passed here once; a new one already
// stands on its first element.
std::vector<std::int64_t> Times(AppBackup::DataEnumerator<RootItemDescriptor>& roots) {
  std::vector<std::int64_t> times;
  for (; roots.IsValid(); roots.MoveNext()) times.push_back(roots.GetValue().item.backup_time);
  return times;
}

TEST(IncrementalMetadata, FindsTheLatestListedRangeCoveringATime) {
  const Metadata metadata(BunchMeta{{{1, 10, 20}, {2, 15, 30}, {3, -5, 10}}, {}});
  // Pairs of a time and the expected chain, 0 for none. Both ends of a range belong to it: 10 lies
  // in chains 1 and 3 and goes to 3, the later one, while -6 lies just below chain 3.
  const std::pair<std::int64_t, std::int64_t> cases[] = {{17, 2}, {12, 1}, {31, 0}, {0, 3},
                                                         {-5, 3}, {-6, 0}, {20, 2}, {10, 3}};
  for (const auto& [time, chain] : cases) {
    SCOPED_TRACE(time);
    const auto found = metadata.FindChainOfVersion(time);
    EXPECT_EQ(found.HasValue() ? found.Get().chain_id : 0, chain);
  }
}

TEST(IncrementalMetadata, RootsOfAChainLieInItsFirstRange) {
  // Chain 1 is listed twice and its first range, 10 to 20, counts, so the root of time 5 is left
  // out although 0 to 100 covers it. Chain 2 is known but holds no root, and 40 lies in no chain's
  // first range yet is still found as a version.
  const Metadata metadata(
      BunchMeta{{{1, 10, 20}, {2, 0, 4}, {1, 0, 100}}, {Root(5), Root(12), Root(18), Root(40)}});
  EXPECT_EQ(Times(*metadata.GetRootsOfChain(1)), (std::vector<std::int64_t>{12, 18}));
  EXPECT_EQ(metadata.FindLastRootOfChain(1).Get().item.backup_time, 18);
  EXPECT_TRUE(Times(*metadata.GetRootsOfChain(2)).empty());
  EXPECT_TRUE(metadata.FindLastRootOfChain(2).IsEmpty());
  EXPECT_FALSE(metadata.GetRootsOfChain(9)->IsValid());
  EXPECT_TRUE(metadata.FindLastRootOfChain(9).IsEmpty());
  EXPECT_TRUE(metadata.HasRootOfVersion(40));
  EXPECT_FALSE(metadata.HasRootOfVersion(41));

  const Metadata reversed(BunchMeta{{{1, 10, 20}}, {Root(18), Root(12)}});
  EXPECT_EQ(reversed.FindLastRootOfChain(1).Get().item.backup_time, 12);
}

TEST(IncrementalMetadata, FindsARootByExactNameAndOptionalTime) {
  const Metadata metadata(BunchMeta{{}, {Root(5, u"a"), Root(7, u"b"), Root(9, u"a")}});
  struct Case {
    AppBackup::ItemUid uid;
    std::int64_t time;  // 0: not found
  };
  // The second field of the uid plays no part, as 77 shows; names have to match in full and in
  // case.
  const Case cases[] = {
      {{u"a", 0, 0}, 5}, {{u"a", 0, 9}, 9}, {{u"a", 77, 9}, 9},
      {{u"a", 0, 8}, 0}, {{u"A", 0, 0}, 0}, {{u"ab", 0, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.uid.backup_time);
    const auto found = metadata.FindRootItem(c.uid);
    EXPECT_EQ(found.HasValue() ? found.Get().item.backup_time : 0, c.time);
  }
}

class MetadataGeneratorTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryArchivePlace> place_ = std::make_shared<MemoryArchivePlace>();
  const std::u16string meta_name_ = GetMetaStreamName(4);
};

TEST_F(MetadataGeneratorTest, ThreadsAskingAtOnceShareOneLoad) {
  const BunchMeta meta{{{4, 1, 2}}, {Root(1), Root(2)}};
  incremental_testing::PutChain(*place_, 4, meta);
  // What one load reads.
  GetMetadata(*CreateMetadataGenerator(CreateBunchCache(place_, u""), 4));
  const int reads_of_one_load = place_->Reads(meta_name_);

  const auto generator = CreateMetadataGenerator(CreateBunchCache(place_, u""), 4);
  // Sized before the threads start, so the references they write through stay valid, and each
  // thread has a slot of its own, which needs no lock.
  std::vector<std::shared_ptr<const Metadata>> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) {
    threads.emplace_back([&] { slot = GetMetadata(*generator); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& metadata : seen) EXPECT_EQ(metadata, seen[0]);
  EXPECT_EQ(seen[0]->GetRootItems(), meta.roots);
  // One open for the measuring load and one for the eight threads together.
  EXPECT_EQ(place_->Opens(meta_name_), 2);
  EXPECT_EQ(place_->Reads(meta_name_), 2 * reads_of_one_load);
}

TEST_F(MetadataGeneratorTest, AFailedLoadIsKeptAndNotRetried) {
  incremental_testing::MetaStreamBuilder builder;
  incremental_testing::Bytes stream = builder.Finish({});
  stream[0] ^= 0xFF;  // the bunch meta record's signature
  place_->Put(meta_name_, stream);
  const auto generator = CreateMetadataGenerator(CreateBunchCache(place_, u""), 4);
  EXPECT_EQ(error_testing::ThrownCode([&] { GetMetadata(*generator); }), 0x15d0835u);
  // Taken after the first failure; unchanged counts later show that the second error comes from
  // the generator and not from a new read.
  const int opens = place_->Opens(meta_name_);
  const int reads = place_->Reads(meta_name_);
  incremental_testing::PutChain(*place_, 4, {});  // repaired, but the failure is kept
  EXPECT_EQ(error_testing::ThrownCode([&] { GetMetadata(*generator); }), 0x15d0835u);
  EXPECT_EQ(place_->Opens(meta_name_), opens);
  EXPECT_EQ(place_->Reads(meta_name_), reads);
}

}  // namespace
