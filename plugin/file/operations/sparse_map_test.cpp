/*
 * Drives `SparseMap` against a fake file whose allocation table, answer length and refusals each
 * test chooses, and finally against a real local file. The usual path is to build the file and the
 * map, exclude live ranges, then compare the map's ranges and sizes with the holes the fake
 * recorded. The fake also logs where it was asked and how large the batches were, which shows when
 * the map goes back to the file. Most sizes are multiples of the 65536-byte unit or the 4096-byte
 * cluster, so expected values can be worked out by hand.
 */
#include "plugin/file/operations/sparse_map.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plugin/file/local/posix_dir.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/file/model/file_requests.h"
#include "plugin/file/model/testing/file_testing.h"
#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/foundation/errors/trace.h"

namespace {

constexpr uint64_t kTestSite = 0x5BA5;
constexpr uint64_t kUnit = 65536;
constexpr uint64_t kCluster = 4096;

using Ranges = std::map<uint64_t, uint64_t>;
using error_testing::ExpectThrown;

// A file that answers the allocation requests from a table of allocated bytes per unit, a few
// units per answer, and records the holes it is asked to make; each request kind can instead be
// refused with an error code.
class AllocationFile : public file_object {
 public:
  AllocationFile(uint64_t size, std::vector<uint64_t> allocated, size_t units_per_answer = 1000)
      : size_(size), allocated_(std::move(allocated)), units_per_answer_(units_per_answer) {}

  void IOCTL(void* request) override {
    switch (GetRequestCode(request)) {
      case kRequestAllocationInfo:
        Answer(*static_cast<AllocationRequest*>(request));
        return;
      case kRequestHoleBatch: {
        // A refused request leaves its error in the file and records nothing, so the recorded
        // holes are those that were accepted.
        if (Refuse(refuse_batches)) return;
        const auto& batch = *static_cast<HoleBatchRequest*>(request);
        // The braces make a copy, because `push_back` takes a reference and the field is packed.
        batch_counts.push_back(uint32_t{batch.count});
        for (uint32_t i = 0; i < batch.count; ++i) {
          const uint64_t offset = batch.ranges[i].offset;
          holes.emplace(offset, offset + batch.ranges[i].length);
        }
        return;
      }
      case kRequestDeallocate: {
        if (Refuse(refuse_single)) return;
        DeallocateRequest single;
        std::memcpy(&single, request, sizeof(single));
        const uint64_t offset = single.offset;  // packed fields: copied, not bound to references
        single_holes.emplace(offset, offset + single.length);
        return;
      }
      default:
        file_object::IOCTL(request);
    }
  }

  std::optional<uint32_t> refuse_allocation;
  std::optional<uint32_t> refuse_batches;
  std::optional<uint32_t> refuse_single;
  std::function<void(AllocationRequest&)> spoil;  // changes an answer before it is returned
  std::vector<uint64_t> asked_at;
  std::vector<uint32_t> batch_counts;
  Ranges holes;
  Ranges single_holes;

 private:
  // Mimics how a file object reports failure: the error goes into its slot, where the map looks
  // after each `IOCTL`.
  bool Refuse(std::optional<uint32_t> code) {
    if (code) error_ = MakeFileError(TARVO_ERROR_SITE(kTestSite), *code);
    return code.has_value();
  }

  void Answer(AllocationRequest& request) {
    // Logged before a possible refusal, so that refused requests show up too.
    asked_at.push_back(request.position);
    if (Refuse(refuse_allocation)) return;
    const uint64_t first = request.position / kUnit;
    // Caps the answer at the units left in the table. The start must not lie beyond the table, or
    // the subtraction would wrap.
    const uint64_t units = std::min<uint64_t>(units_per_answer_, allocated_.size() - first);
    request.cluster = kCluster;
    request.unit = kUnit;
    // The last unit may be cut short by the file's size, as on a real file.
    request.position = std::min(size_, (first + units) * kUnit);
    request.allocated.assign(allocated_.begin() + first, allocated_.begin() + first + units);
    // Runs last, so a test can damage an otherwise consistent answer in one place.
    if (spoil) spoil(request);
  }

  uint64_t size_;
  std::vector<uint64_t> allocated_;
  size_t units_per_answer_;
};

// A file that knows no allocation requests at all.
class PlainFile : public AllocationFile {
 public:
  // The table can stay empty because the refusal comes before it is read.
  explicit PlainFile(uint64_t size) : AllocationFile(size, {}) {
    refuse_allocation = kFileNotSupported;
  }
};

// Listens for traces during its own lifetime and keeps the level and code of each traced error;
// plain text traces are ignored.
class TraceCounter : public Common::TraceLogic {
 public:
  TraceCounter() { RegisterTraceLogic(this); }
  ~TraceCounter() override { UnregisterTraceLogic(this); }
  void Trace(int32_t, uint16_t, uint16_t, const char16_t*) override {}
  void Trace(const void*, int32_t, uint16_t, uint16_t, const char16_t*) override {}
  void TraceExtended(int32_t, uint16_t, uint16_t, const char16_t*, uint32_t, uint32_t) override {}
  void TraceExtended(const void*, int32_t, uint16_t, uint16_t, const char16_t*, uint32_t,
                     uint32_t) override {}
  void TraceError(int32_t level, const Common::Error& error) override {
    traced.push_back({level, error.GetCode()});
  }
  void TraceError(const void*, int32_t level, const Common::Error& error) override {
    TraceError(level, error);
  }
  bool WantsAllRecords() override { return true; }

  std::vector<std::pair<int32_t, uint32_t>> traced;
};

TEST(SparseMap, EndBelowTheBlockSizeFreesNothing) {
  AllocationFile file(1000, {1000});
  SparseMap map(file, 1000, 0, 10, kUnit);
  EXPECT_TRUE(map.ranges().empty());
  EXPECT_EQ(map.GetAllocatedSizeInRange(0, 1000), 0u);
  map.ExecuteSparseAllocation();
  // The constructor returns before its first request, as 1000 bytes cannot hold one block of
  // 65536.
  EXPECT_TRUE(file.asked_at.empty());
  EXPECT_TRUE(file.batch_counts.empty());
}

TEST(SparseMap, FileWithoutAnAnswerIsEverythingMinusExclusions) {
  TraceCounter traces;
  PlainFile file(1048576);
  SparseMap map(file, 1048576, 0, 10, kUnit);
  EXPECT_EQ(map.ranges(), (Ranges{{0, 1048576}}));
  // The refusal is traced once at level 1 and does not stop the constructor.
  EXPECT_EQ(traces.traced, (std::vector<std::pair<int32_t, uint32_t>>{{1, kFileReadError}}));
  EXPECT_FALSE(file.HasError());

  EXPECT_TRUE(map.Exclude(150, 150));  // nothing
  EXPECT_EQ(map.ranges(), (Ranges{{0, 1048576}}));
  EXPECT_TRUE(map.Exclude(100, 200));
  // The 100 excluded bytes cost their whole cluster.
  EXPECT_EQ(map.ranges(), (Ranges{{4096, 1048576}}));
  EXPECT_EQ(map.GetAllocatedSizeInRange(0, 1048576), 1048576u - 4096);
  // The query ends inside the range, so it is summed piecewise: 4096 to 10000 is 5904 bytes.
  EXPECT_EQ(map.GetAllocatedSizeInRange(0, 10000), 10000u - 4096);
  EXPECT_EQ(map.GetAllocatedSizeInRange(10, 10), 0u);
  map.ExecuteSparseAllocation();
  EXPECT_EQ(file.batch_counts, std::vector<uint32_t>{1});
  EXPECT_EQ(file.holes, (Ranges{{4096, 1048576}}));
  // Neither the size queries nor the execution asked the file for its allocation again.
  EXPECT_EQ(traces.traced.size(), 1u);
}

TEST(SparseMap, ShortLeftoversAreDropped) {
  PlainFile file(100000);
  SparseMap map(file, 100000, 0, 10, kUnit);
  // The end 50000 is rounded up to 53248, which leaves 46752 bytes.
  EXPECT_FALSE(map.Exclude(0, 50000));  // [53248, 100000) is below the block size
  EXPECT_TRUE(map.ranges().empty());
  EXPECT_EQ(map.GetAllocatedSizeInRange(0, 100000), 0u);
  EXPECT_FALSE(map.Exclude(0, 10));
}

// 3000 bytes are less than one fallback cluster, so the unit is raised to 4096 while the hole
// still ends at 3000.
TEST(SparseMap, SmallEndStillHasAUnit) {
  PlainFile file(3000);
  SparseMap map(file, 3000, 0, 0, 1000);
  EXPECT_EQ(map.GetAllocatedSizeInRange(0, 3000), 3000u);
  map.ExecuteSparseAllocation();
  EXPECT_EQ(file.holes, (Ranges{{0, 3000}}));
}

TEST(SparseMap, GranularityWidensExclusions) {
  PlainFile file(1048576);
  SparseMap map(file, 1048576, 65536, 10, kCluster);
  map.Exclude(200000, 200001);  // granule [196608, 262144) and the one before
  // Rounding to clusters changes nothing more, since 65536 is a multiple of 4096.
  EXPECT_EQ(map.ranges(), (Ranges{{0, 131072}, {262144, 1048576}}));
}

TEST(SparseMap, BadArgumentsAndAFailingFileAreRefused) {
  PlainFile file(kUnit);
  EXPECT_EQ(ExpectThrown([&] { SparseMap(file, -1, 0, 10, 1); }).GetCode(), kFileInvalidUsage);
  EXPECT_EQ(ExpectThrown([&] { SparseMap(file, 10, -1, 10, 1); }).GetCode(), kFileInvalidUsage);
  SparseMap map(file, kUnit, 0, 10, 1);
  EXPECT_EQ(ExpectThrown([&] { map.Exclude(10, 5); }).GetCode(), kFileInvalidUsage);
  EXPECT_EQ(ExpectThrown([&] { map.Exclude(-1, 5); }).GetCode(), kFileInvalidUsage);

  // The file now holds an error before the map is built; it must come out as the cause behind the
  // read error.
  SetFileObjectError(file, MakeFileError(TARVO_ERROR_SITE(kTestSite), kFileSeekError));
  const Common::Error error = ExpectThrown([&] { SparseMap(file, 10, 0, 10, 1); });
  EXPECT_EQ(file_testing::ChainCodes(error),
            (std::vector<uint32_t>{kFileReadError, kFileSeekError}));
}

// The second unit has nothing allocated and goes in the constructor. The fourth, with only 100
// bytes allocated, stays and counts as a full unit, because no live data shares it.
TEST(SparseMap, UnallocatedUnitsAreDroppedAtOnce) {
  AllocationFile file(4 * kUnit, {kUnit, 0, kUnit, 100});
  SparseMap map(file, 4 * kUnit, 0, 10, kCluster);
  EXPECT_EQ(map.ranges(), (Ranges{{0, kUnit}, {2 * kUnit, 4 * kUnit}}));
  EXPECT_EQ(map.GetAllocatedSizeInRange(0, 4 * kUnit), 3 * kUnit);
}

TEST(SparseMap, PartlyUsedUnitsAreFreedOnlyAboveTheThreshold) {
  struct Case {
    const char* label;
    uint64_t allocated_first_unit;
    int64_t exclude_end;
    uint64_t expected;
  };
  // Two units; the first keeps [0, exclude_end) as data. The gain is the allocated part of what
  // could be freed; 10 percent of a unit is 6553 bytes.
  const Case cases[] = {
      {"gain 4096 of a full unit", kUnit, kUnit - 4096, kUnit},
      {"gain 32768 of a full unit", kUnit, 32768, kUnit + 32768},
      {"gain 4096 of a sparse unit", 8192, 4096, kUnit},
      {"gain 8192 of a sparse unit", 16384, 8192, kUnit + kUnit - 8192},
  };
  // In the third case 61440 bytes are freeable and 8192 allocated: 61440 + 8192 - 65536 = 4096, so
  // the unit is kept. In the fourth, 57344 + 16384 - 65536 = 8192 passes 6553. The size then
  // counts all 57344 freeable bytes, not the gain.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    AllocationFile file(2 * kUnit, {c.allocated_first_unit, kUnit});
    SparseMap map(file, 2 * kUnit, 0, 10, kCluster);
    map.Exclude(0, c.exclude_end);
    EXPECT_EQ(map.GetAllocatedSizeInRange(0, 2 * kUnit), c.expected);
    // The second unit is free of live data, so it counts in full whatever happens to the first.
    EXPECT_EQ(map.GetAllocatedSizeInRange(kUnit, 2 * kUnit), kUnit);
  }
}

// The first answer covers two units. The exclusion splits the third, so the walk must ask again at
// 131072, learns that this unit is unallocated and drops both of its remaining pieces.
TEST(SparseMap, TheFileIsAskedAgainBeyondItsFirstAnswer) {
  AllocationFile file(4 * kUnit, {kUnit, kUnit, 0, kUnit}, 2);
  SparseMap map(file, 4 * kUnit, 0, 10, kCluster);
  map.Exclude(135168, 139264);  // inside the third unit, which the first answer did not cover
  EXPECT_EQ(map.GetAllocatedSizeInRange(0, 4 * kUnit), 3 * kUnit);
  EXPECT_EQ(file.asked_at, (std::vector<uint64_t>{0, 2 * kUnit}));
  EXPECT_EQ(map.ranges(), (Ranges{{0, 2 * kUnit}, {3 * kUnit, 4 * kUnit}}));
}

TEST(SparseMap, AnAnswerThatDescribesNothingNewEndsTheWalk) {
  AllocationFile file(4 * kUnit, {kUnit, kUnit, kUnit, kUnit}, 2);
  file.spoil = [](AllocationRequest& answer) {
    // The first answer ends exactly at two units, so this condition meets only the second.
    if (answer.position > 2 * kUnit) {  // the second answer stops where it started
      answer.position = 2 * kUnit;
      answer.allocated.clear();
    }
  };
  SparseMap map(file, 4 * kUnit, 0, 10, kCluster);
  map.Exclude(135168, 139264);
  // The empty answer passes the consistency check, as no bytes need no entries. The walk then
  // stops and counts the rest in full, less the excluded cluster.
  EXPECT_EQ(map.GetAllocatedSizeInRange(0, 4 * kUnit), 4 * kUnit - 4096);
  EXPECT_EQ(file.asked_at.size(), 2u);
}

// The function name in the error record tells which check refused the answer, so each case proves
// that its own check fired and not an earlier one.
TEST(SparseMap, FailedOrInconsistentAnswersAreReadErrors) {
  struct Case {
    const char* label;
    std::function<void(AllocationFile&)> setup;
    const char* function;
  };
  const Case cases[] = {
      {"refused", [](AllocationFile& f) { f.refuse_allocation = kFileAccessDenied; },
       "OnAllocationRequestError"},
      {"no cluster",
       [](AllocationFile& f) { f.spoil = [](AllocationRequest& a) { a.cluster = 0; }; },
       "CheckInitialAllocation"},
      {"unit not a multiple",
       [](AllocationFile& f) { f.spoil = [](AllocationRequest& a) { a.unit = kUnit + 1; }; },
       "CheckInitialAllocation"},
      {"entries missing",
       [](AllocationFile& f) { f.spoil = [](AllocationRequest& a) { a.allocated.pop_back(); }; },
       "CheckConsistency"},
      {"ends before its start",
       [](AllocationFile& f) {
         f.spoil = [](AllocationRequest& a) {
           // The second request starts at two units, so an end at one unit lies before it.
           if (a.position > 2 * kUnit) a.position = kUnit;
         };
       },
       "CheckConsistency"},
      {"second answer in other units",
       [](AllocationFile& f) {
         f.spoil = [](AllocationRequest& a) {
           if (a.position > 2 * kUnit) {
             a.unit = 2 * kUnit;
             // One doubled unit covers the two remaining ones, so the entry count is right and
             // only the unit size differs.
             a.allocated.resize(1);
           }
         };
       },
       "CompareWithInitialAllocation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    AllocationFile file(4 * kUnit, {kUnit, kUnit, kUnit, kUnit}, 2);
    c.setup(file);
    // Some cases throw in the constructor and others only in the size query, which sends the
    // second request, so both are inside.
    const Common::Error error = ExpectThrown([&] {
      SparseMap map(file, 4 * kUnit, 0, 10, kCluster);
      map.Exclude(135168, 139264);
      map.GetAllocatedSizeInRange(0, 4 * kUnit);
    });
    EXPECT_EQ(error.GetCode(), kFileReadError);
    EXPECT_STREQ(error.GetRecord()->function, c.function);
  }
}

// Ranges of 4096 bytes every 8192 bytes.
void ExcludeEveryOtherCluster(SparseMap& map, int count) {
  for (int i = 0; i < count; ++i) map.Exclude(i * 8192, i * 8192 + 4096);
}

TEST(SparseMap, RangesAreFreedInBatchesOf1024) {
  for (const int count : {1024, 1025}) {
    SCOPED_TRACE(count);
    PlainFile file(count * 8192);
    // A block size of 1 keeps the 4096-byte pieces between the exclusions, giving one range per
    // step.
    SparseMap map(file, count * 8192, 0, 10, 1);
    ExcludeEveryOtherCluster(map, count);
    ASSERT_EQ(map.ranges().size(), static_cast<size_t>(count));
    map.ExecuteSparseAllocation();
    const std::vector<uint32_t> expected =
        count == 1024 ? std::vector<uint32_t>{1024} : std::vector<uint32_t>{1024, 1};
    EXPECT_EQ(file.batch_counts, expected);
    EXPECT_EQ(file.holes, map.ranges());
  }
}

TEST(SparseMap, FreeingFallsBackToSingleRangesOnlyWhenBatchesAreNotSupported) {
  PlainFile file(3 * 8192);
  SparseMap map(file, 3 * 8192, 0, 10, 1);
  ExcludeEveryOtherCluster(map, 3);
  // Set only after the map is built; from here on batches fail while single ranges are still
  // accepted.
  file.refuse_batches = kFileNotSupported;
  map.ExecuteSparseAllocation();
  EXPECT_EQ(file.single_holes, map.ranges());
  // The batch error was taken out of the file before the fallback began.
  EXPECT_FALSE(file.HasError());

  file.refuse_single = kFileDiskFull;
  // The same map can be executed again, because executing leaves its ranges in place. Batches are
  // still refused, so the failure arises on the first single range.
  Common::Error error = ExpectThrown([&] { map.ExecuteSparseAllocation(); });
  EXPECT_EQ(file_testing::ChainCodes(error),
            (std::vector<uint32_t>{kFileWriteError, kFileDiskFull}));
  EXPECT_STREQ(error.GetRecord()->function, "SparseBlock");

  // A refusal for another reason must surface at once, without trying single ranges.
  file.refuse_batches = kFileAccessDenied;
  error = ExpectThrown([&] { map.ExecuteSparseAllocation(); });
  EXPECT_EQ(file_testing::ChainCodes(error),
            (std::vector<uint32_t>{kFileWriteError, kFileAccessDenied}));
  EXPECT_STREQ(error.GetRecord()->function, "Execute");
}

TEST(SparseMap, RangesBecomeHolesInALocalFile) {
  file_testing::TempDir temp;
  constexpr uint64_t kSize = 16 * kUnit;
  file_testing::WriteFileBytes(temp / "data", std::string(kSize, 'd'));
  posix_dir directory(temp.path());
  std::unique_ptr<rio_file> file(directory.OpenIO(u"data", true));
  ASSERT_NE(file, nullptr);
  struct stat before;
  ASSERT_EQ(stat((temp / "data").c_str(), &before), 0);

  SparseMap map(*file, kSize, 0, 10, kUnit);
  map.Exclude(0, 3 * kUnit);
  map.Exclude(8 * kUnit, 9 * kUnit);
  // Of 16 units, three and one are live, which leaves 12.
  EXPECT_EQ(map.GetAllocatedSizeInRange(0, kSize), 12 * kUnit);
  map.ExecuteSparseAllocation();
  // The file object is destroyed before the disk is inspected.
  file.reset();

  struct stat after;
  ASSERT_EQ(stat((temp / "data").c_str(), &after), 0);
  EXPECT_EQ(after.st_size, before.st_size);
  // `st_blocks` counts 512-byte blocks, so this compares disk space, while the size above must not
  // change.
  EXPECT_LE(after.st_blocks * 512, before.st_blocks * 512 - 12 * kUnit);
  const int descriptor = open((temp / "data").c_str(), O_RDONLY);
  // The first hole begins right after the three live units, and the next data is the ninth unit,
  // at index 8.
  EXPECT_EQ(lseek(descriptor, 0, SEEK_HOLE), static_cast<off_t>(3 * kUnit));
  EXPECT_EQ(lseek(descriptor, 3 * kUnit, SEEK_DATA), static_cast<off_t>(8 * kUnit));
  close(descriptor);
  const std::string content = file_testing::ReadFileBytes(temp / "data");
  EXPECT_EQ(content.substr(0, 3 * kUnit), std::string(3 * kUnit, 'd'));
  // A hole reads back as zeros.
  EXPECT_EQ(content.substr(3 * kUnit, kUnit), std::string(kUnit, '\0'));
}

}  // namespace
