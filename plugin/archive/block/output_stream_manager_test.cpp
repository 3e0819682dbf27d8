/*
 * Exercises the manager against an in-memory fake file: unit order, oversized units, counting,
 * alignment and the unit-info records. A small fixture owns the file and a manager over it and
 * builds finished 14-byte units, which the tests insert directly, without going through an output
 * stream. Since writing happens on another thread, the tests call Flush before they look at the
 * file or at the list of written units.
 */
#include "plugin/archive/block/output_stream_manager.h"

#include <gtest/gtest.h>

#include <string>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/block/block_format.h"
#include "plugin/archive/block/stream_writer.h"
#include "plugin/archive/block/testing/archive_testing.h"
#include "plugin/file/model/testing/fake_file.h"
#include "plugin/foundation/system/little_endian.h"
#include "plugin/streams/crypt/crypt_requests.h"

namespace ArchiveApi {
namespace {

struct Manager {
  Manager() : owned(CreateNewOutputStreamManager(file, 0, 517, 4096)) {}
  // The cast holds because the factory creates exactly this class; the tests need it for
  // CreateUnit, InsertUnitToQueue and WriteUnitsInfoRecords, which the interface doesn't have.
  OutputStreamManagerImpl& operator*() { return static_cast<OutputStreamManagerImpl&>(*owned); }
  OutputStreamManagerImpl* operator->() { return &**this; }

  std::shared_ptr<OutputCompressionUnit> Unit(uint8_t type) {
    std::shared_ptr<OutputCompressionUnit> unit = (*this)->CreateUnit(type, 0, 0);
    uint8_t header[4];
    // The length 10 in the header word matches the ten bytes written next, so the unit holds 4 +
    // 10 = 14 bytes.
    PutLittleEndian(header, MakeBlockHeaderWord(0xB0, 0, 10), 4);
    unit->Write(header, 4);
    unit->Write("0123456789", 10);
    // InsertUnitToQueue doesn't finish units itself, so this must happen before the insert.
    unit->Finish();
    return unit;
  }

  // Declared before the manager, so it is built first and destroyed last; the manager's destructor
  // still closes its stream on this file.
  file_testing::FakeFile file;
  std::unique_ptr<OutputStreamManager> owned;
};

TEST(OutputStreamManager, PiecesOfACutStreamStayTogether) {
  struct Case {
    const char* name;
    std::vector<uint8_t> types;
    size_t refused_at;  // index of the first unit refused; types.size() when none is
  };
  const Case cases[] = {
      {"a last unit first", {0xC0}, 0},
      {"a whole chain", {0xA0, 0xB0, 0xB0, 0xC0, 0x90}, 5},
      {"another unit inside a chain", {0xA0, 0x90}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manager manager;
    for (size_t i = 0; i < c.types.size(); ++i) {
      const Common::Error error = manager->InsertUnitToQueue(manager.Unit(c.types[i]), nullptr);
      // With refused_at equal to the number of types, 5 for the whole chain, the index never
      // matches and success is expected throughout.
      EXPECT_EQ(error.GetCode(), i == c.refused_at ? kStreamCorruptedError : 0u) << i;
      if (error.HasError()) break;
    }
    // A refusal for wrong order isn't kept as the manager's error, so the flush still succeeds.
    EXPECT_FALSE(manager->Flush(false).HasError());
  }
}

TEST(OutputStreamManager, UnitBeyondTheBlockSizeIsRefused) {
  Manager manager;
  std::shared_ptr<OutputCompressionUnit> unit = manager->CreateUnit(0x90, 0, 0);
  // Level 0 stores the content without compressing it, so it can't shrink to fit a block.
  const std::string content(kMinimumOutputBuffersSize, 'z');
  unit->Write(content.data(), static_cast<uint32_t>(content.size()));
  unit->Finish();
  EXPECT_EQ(manager->InsertUnitToQueue(unit, nullptr).GetCode(), kBlockTooBigError);
  EXPECT_EQ(manager->Flush(false).GetCode(), kBlockTooBigError);  // sticky
  EXPECT_TRUE(manager.file.content().empty());
}

TEST(OutputStreamManager, CountsUnitsAndSizes) {
  Manager manager;
  EXPECT_EQ(manager->GetUnitsInfoSize(), 24u);
  std::unique_ptr<OutputStream> first = manager->CreateStream(0, false);
  std::unique_ptr<OutputStream> second = manager->CreateStream(1, false);
  std::unique_ptr<RandomOutputStream> revert = manager->CreateRandomStream(0x10, false);
  std::unique_ptr<RandomOutputStream> metadata = manager->CreateRandomStream(0x80, false);
  // The two streams and the revert marker count from their creation, before anything is written:
  // 24 + 16 * 3 = 72.
  EXPECT_EQ(manager->GetUnitsInfoSize(), 72u);  // metadata units are not listed
  manager->AddDataSize(0, 40);
  EXPECT_EQ(manager->SubtractDataSize(0, 100), 0u);
  EXPECT_EQ(manager->TakeUnitsInfo()->created, 3u);
  EXPECT_EQ(manager->GetUnitsInfoSize(), 24u);
}

TEST(OutputStreamManager, FlushingTheStreamRealignsTheNextUnit) {
  Manager manager;
  // With false the call only waits for the queue, so the file sees no flush.
  EXPECT_FALSE(manager->Flush(false).HasError());
  EXPECT_EQ(manager.file.flushes(), 0u);
  ASSERT_FALSE(manager->InsertUnitToQueue(manager.Unit(0x90), nullptr).HasError());
  EXPECT_FALSE(manager->Flush(true).HasError());
  EXPECT_EQ(manager.file.flushes(), 1u);
  ASSERT_FALSE(manager->InsertUnitToQueue(manager.Unit(0x90), nullptr).HasError());
  EXPECT_FALSE(manager->Flush(false).HasError());
  size_t pads = 0;
  for (const auto& request : manager.file.requests()) pads += request.code == kPadRequest;
  // One pad comes before the first unit and one before the unit that follows the real flush; the
  // waits without a file flush add none.
  EXPECT_EQ(pads, 2u);
  EXPECT_EQ(manager->GetQueuedUnitCount(), 2u);
}

TEST(OutputStreamManager, UnitsInfoRecordsListWrittenUnits) {
  Manager data;
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(data->InsertUnitToQueue(data.Unit(0x90), nullptr).HasError());
  }
  // Entries are added as units are written, so taking the list before this wait could miss some.
  ASSERT_FALSE(data->Flush(false).HasError());
  std::unique_ptr<UnitsInfo> units = data->TakeUnitsInfo();
  ASSERT_EQ(units->entries.size(), 3u);
  Manager metadata;
  UnitsIterator iterator(*units);
  metadata->WriteUnitsInfoRecords(112, iterator);
  ASSERT_FALSE(metadata->Flush(true).HasError());
  // Check header, length word, content word, then the record.
  const std::string& bytes = metadata.file.content();
  const char* record = bytes.data() + 20 + 4 + 4;
  EXPECT_EQ(GetLittleEndian<uint16_t>(record), 112u);
  EXPECT_EQ(GetLittleEndian<uint32_t>(record + 2), 8u + 8 + 4 + 48);
  EXPECT_EQ(GetLittleEndian<uint64_t>(record + 6), 0u);
  // Each small unit fills one 4096-byte block, so the three start at 0, 4096 and 8192.
  EXPECT_EQ(GetLittleEndian<uint64_t>(record + 14), 8192u);
  EXPECT_EQ(GetLittleEndian<uint32_t>(record + 22), 48u);
  // Skips the 26 bytes before the array (2 + 4 + 8 + 8 + 4), the first 16-byte entry and the
  // 8-byte offset of the second. The length 4092 is the 4096-byte block less its 4-byte header
  // word.
  EXPECT_EQ(GetLittleEndian<uint32_t>(record + 26 + 16 + 8), MakeBlockHeaderWord(0x90, 0, 4092));
  EXPECT_EQ(GetLittleEndian<uint32_t>(record + 26 + 16 + 12), 14u);
  EXPECT_EQ(archive_testing::RunBlockWalk(bytes, "--padding 4096").exit_code, 0);
}

}  // namespace
}  // namespace ArchiveApi
