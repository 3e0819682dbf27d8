/*
 * Checks how storage errors are turned into the message that the volume holding the temporary
 * metadata is full. One test makes a rank database really run full and takes the error from
 * ItemsBuffer::Flush; the others hand constructed errors to ProcessSqliteRankedStorageError. A
 * full volume must give a new head error with the old chain below it, and other errors must come
 * back untouched.
 */
#include "plugin/storage/ranked/internal/storage_error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "plugin/foundation/errors/error.h"
#include "plugin/serialize/property_name_encoder.h"
#include "plugin/sqlite/connection.h"
#include "plugin/sqlite/error_transfer.h"
#include "plugin/storage/ranked/internal/items_buffer.h"
#include "plugin/storage/ranked/item_header.h"
#include "plugin/storage/ranked/schema_statements.h"
#include "plugin/storage/ranked/testing/ranked_testing.h"

namespace {

constexpr std::uint64_t kTestSite = 0x1E3A7C5B90F2D468;

class StorageErrorTest : public ranked_testing::RankedStorageTest {
 protected:
  void ExpectVolumeFull(const Common::Error& error, std::uint32_t cause_code) {
    EXPECT_EQ(error.GetCode(), AppBackup::kMetadataVolumeFullErrorCode);
    const std::u16string volume = AppBackup::GetDatabasesMirrorVolume();
    EXPECT_FALSE(volume.empty());
    EXPECT_EQ(error.GetText(),
              u"Volume '" + volume + u"' on which metadata is temporarily stored is full.");
    EXPECT_TRUE(ErrorChainHasCodeBelowHead(error, cause_code));
  }
  static bool ErrorChainHasCodeBelowHead(const Common::Error& error, std::uint32_t code) {
    // The search starts at the head's cause, so a head that carried the code itself would not
    // count: the original error has to be kept underneath.
    for (auto* record = error.GetRecord()->cause; record != nullptr; record = record->cause) {
      if (record->code == code) return true;
    }
    return false;
  }
};

TEST_F(StorageErrorTest, AFullRankDatabaseInAWorkerBatchNamesTheMirrorVolume) {
  AppBackup::RankedSchema::CreateRankTables(*provider_, kArchiveVersion);
  auto connection = provider_->GetReadWriteConnection();
  // This caps the attached database of bunch 7, rank 1, so SQLite reports it full with no need to
  // fill a disk. CreateRankTables must run first, as it attaches that schema. With pages of 4096
  // bytes, 12 pages are 48 KiB, less than a single 64 KiB property below.
  Data::ExecuteSqlNonQuery(connection, u"PRAGMA bunch_7_1.max_page_count = 12");
  auto session = AppBackup::ItemHeader::CreateSessionItemHeader(
      AppBackup::CreateItemWritingDatabaseProvider(provider_),
      std::make_shared<AppBackup::EncodingContext>(
          AppBackup::EncodingContext{AppBackup::CreatePropertyNameEncoder()}),
      kArchiveVersion, 0, AppBackup::ItemUid{u"s", 1, 1});
  AppBackup::ItemsBuffer buffer(connection, 3);
  for (int i = 0; i < 3; ++i) {
    auto child = session->CreateChildHeader(1, AppBackup::ItemUid{u"c", 1, 1});
    child->WriteProperties(1, std::make_shared<AppBackup::PropertyMap>(AppBackup::PropertyMap{
                                  {"blob", AppBackup::PropertyBytes(64 * 1024, 7)}}));
    buffer.Add(child);
  }
  try {
    buffer.Flush();
    FAIL() << "the full database went unnoticed";
  } catch (const Common::Error& error) {
    ExpectVolumeFull(error, kSqliteErrorCode);
    EXPECT_EQ(GetSqliteErrorCode(FindSqliteError(error)), AppBackup::kSqliteFullResultCode);
  }
}

TEST_F(StorageErrorTest, ADiskFullErrorAnywhereInTheChainIsAFullVolume) {
  Common::Error disk_full = InitError(TARVO_ERROR_SITE(kTestSite), 0x40004);
  ExpectVolumeFull(AppBackup::ProcessSqliteRankedStorageError(disk_full), 0x40004);

  // Below an SQLite I/O failure, as a VFS's write error comes back.
  constexpr std::int32_t kSqliteIoError = 10;
  Common::Error io_error = MakeSqliteError(TARVO_ERROR_SITE(kTestSite), kSqliteIoError, nullptr);
  // The disk error now lies one level down, so looking at the head alone would miss it.
  SetErrorCause(io_error, disk_full);
  ExpectVolumeFull(AppBackup::ProcessSqliteRankedStorageError(io_error), 0x40004);
}

TEST_F(StorageErrorTest, OtherErrorsPassUnchanged) {
  constexpr std::int32_t kSqliteBusy = 5;
  const Common::Error busy = MakeSqliteError(TARVO_ERROR_SITE(kTestSite), kSqliteBusy, nullptr);
  // Makes sure the busy error is recognised as an SQLite error, so that it passes unchanged
  // because of its code.
  EXPECT_EQ(GetSqliteErrorCode(FindSqliteError(busy)), 5u);
  const Common::Error plain = InitError(TARVO_ERROR_SITE(kTestSite), 0x15D0016);
  for (const Common::Error* error : {&busy, &plain}) {
    const Common::Error result = AppBackup::ProcessSqliteRankedStorageError(*error);
    // Comparing record pointers shows that the error was neither wrapped nor rebuilt.
    EXPECT_EQ(result.GetRecord(), error->GetRecord());
  }
}

}  // namespace
