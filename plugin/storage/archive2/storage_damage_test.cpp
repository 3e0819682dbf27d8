// A damaged storage over a directory place: a data file cut short or with its block framing
// changed fails the blob's read with the engine's error instead of reading as good; a metadata
// unit damaged between two backups stops an append with 0x1703E8.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "platform/skrivo/skrivo.h"
#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/block/block_format.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/foundation/system/little_endian.h"
#include "plugin/foundation/text/buffer.h"
#include "plugin/places/archive_place.h"
#include "plugin/places/testing/session_testing.h"
#include "plugin/places/testing/test_places.h"
#include "plugin/storage/archive2/testing/storage_testing.h"

namespace AppBackup::Archive2::storage_damage {

using archive2_testing::DirectoryPlace;
using archive2_testing::OpenedStorage;
using archive2_testing::PatternBytes;
using archive2_testing::ReadBlobBytes;

constexpr std::int64_t kFirstBackup = 1000;
constexpr std::int64_t kSecondBackup = 2000;
constexpr std::int64_t kThirdBackup = 3000;
constexpr std::uint8_t kDataTag = 1;

class Archive2StorageDamageTest : public session_testing::PlaceTest {
 protected:
  std::shared_ptr<ArchivePlace> place_ = std::make_shared<DirectoryPlace>(host_);

  std::string Contents(const std::string& name) {
    std::ifstream file(host_.PathOf(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }
  void Replace(const std::string& name, const std::string& bytes) {
    std::ofstream(host_.PathOf(name), std::ios::binary | std::ios::trunc) << bytes;
  }

  std::vector<std::int64_t> BackupTimes() {
    OpenedStorage storage(place_, 0);
    std::vector<std::int64_t> times;
    for (auto children = storage.Root()->GetChildren(); children->IsValid(); children->MoveNext()) {
      times.push_back(children->GetValue()->GetUid().backup_time);
    }
    return times;
  }

  // One backup: site/file with the blob given.
  void WriteBackup(std::int64_t time, const std::vector<std::uint8_t>& blob) {
    OpenedStorage storage(place_, 1);
    std::unique_ptr<ItemWriter> root = storage.OpenRoot(nullptr);
    std::unique_ptr<ItemWriter> site = root->CreateChild(0, {u"site", 1, time});
    std::unique_ptr<ItemWriter> item = site->CreateChild(0, {u"file", 3, time});
    std::unique_ptr<OutputStream> stream = item->CreateBlob({{kDataTag, 0}, nullptr});
    std::unique_ptr<Buffer> buffer = CreateUninitializedBuffer(blob.size());
    std::copy(blob.begin(), blob.end(), static_cast<std::uint8_t*>(buffer->GetData()));
    stream->Write(std::move(buffer));
    stream->Close();
    item->Close();
    site->Close();
    root->Close();
    storage.Save();
    storage.Close();
  }

  // The blob of the backup read back; the error of the read instead when one is raised.
  Common::Error ReadBack(std::int64_t time, std::vector<std::uint8_t>& bytes) {
    return error_testing::Thrown([&] {
      OpenedStorage storage(place_, 0);
      ItemReaderPtr site = storage.Root()->FindChild({u"site", 0, time});
      ASSERT_NE(site, nullptr);
      ItemReaderPtr item = site->FindChild({u"file", 0, 0});
      ASSERT_NE(item, nullptr);
      bytes = ReadBlobBytes(*item, kDataTag);
    });
  }
};

// Cuts anywhere inside the blob's data, and flips of the header, content length and trailer of
// each data block: the read fails with an engine error, or (a flipped trailer) reads whole.
TEST_F(Archive2StorageDamageTest, DataCutShortOrReframedIsAnError) {
  const std::vector<std::uint8_t> blob = PatternBytes(300000, 3);
  WriteBackup(kFirstBackup, blob);
  const std::string data = Contents("store.zrk");
  const std::string head(blob.begin(), blob.begin() + 64);
  const std::size_t first_byte = data.find(head);
  ASSERT_NE(first_byte, std::string::npos);

  std::vector<std::pair<std::string, std::string>> damaged;
  for (std::size_t cut = first_byte + 1; cut < first_byte + blob.size(); cut += 24989) {
    damaged.emplace_back("cut at " + std::to_string(cut), data.substr(0, cut));
  }
  for (std::size_t at = 0; at + 4 <= data.size();) {
    const auto word =
        GetLittleEndian<std::uint32_t>(reinterpret_cast<const std::uint8_t*>(&data[at]));
    if (word == 0) {
      at += 4;
      continue;
    }
    const std::size_t bytes = std::size_t{ArchiveApi::GetBlockPackedSize(word)} + 4;
    if (at < first_byte && at + bytes > first_byte) {
      for (std::size_t i : {at, at + 1, at + 3, at + 4, at + 6, at + bytes - 4, at + bytes - 2}) {
        std::string flipped = data;
        flipped[i] = static_cast<char>(flipped[i] ^ 0x20);
        damaged.emplace_back("flip at " + std::to_string(i), flipped);
      }
    }
    at += bytes;
  }
  ASSERT_GT(damaged.size(), 12u);
  for (const auto& [what, bytes] : damaged) {
    SCOPED_TRACE(what);
    Replace("store.zrk", bytes);
    std::vector<std::uint8_t> read;
    const Common::Error error = ReadBack(kFirstBackup, read);
    // A trailer is not needed to find the content: changed alone, the data reads whole.
    if (!error.HasError() && what.rfind("flip", 0) == 0) {
      EXPECT_TRUE(read == blob) << "read as good";
      continue;
    }
    ASSERT_TRUE(error.HasError()) << "read " << read.size() << " of " << blob.size();
    const std::vector<std::uint32_t> codes = error_testing::ChainCodes(error);
    EXPECT_TRUE(std::find_if(codes.begin(), codes.end(),
                             [](std::uint32_t code) {
                               return code == ArchiveApi::kSizeLessThanExpectedError ||
                                      code == ArchiveApi::kDataCorruptedError;
                             }) != codes.end())
        << std::hex << error.GetCode();
  }
  Replace("store.zrk", data);
  std::vector<std::uint8_t> read;
  EXPECT_FALSE(ReadBack(kFirstBackup, read).HasError());
  EXPECT_EQ(read, blob);
}

// The second backup's first metadata unit damaged, under a third: reading stops at the damage, so
// only the first backup shows (0x1703E8 traced), and no backup is appended behind it (0x1703E8).
TEST_F(Archive2StorageDamageTest, DamagedMetadataBetweenBackupsStopsReadingAndAppends) {
  const std::vector<std::uint8_t> blob = PatternBytes(1000, 5);
  WriteBackup(kFirstBackup, blob);
  const std::size_t second_start = Contents("store.zrk.meta").size();
  WriteBackup(kSecondBackup, blob);
  WriteBackup(kThirdBackup, blob);
  EXPECT_EQ(BackupTimes(), (std::vector<std::int64_t>{kFirstBackup, kSecondBackup, kThirdBackup}));
  std::string metadata = Contents("store.zrk.meta");
  // The session starts at the next check header (a padding block may come first).
  const std::size_t header = metadata.find(std::string("\x77\x14\0\0", 4), second_start);
  ASSERT_NE(header, std::string::npos);
  for (std::size_t at : {header, header + 5, header + 17}) {
    SCOPED_TRACE(at - header);
    std::string damaged = metadata;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
    Replace("store.zrk.meta", damaged);
    skrivo::TakeTraceRecords();
    EXPECT_EQ(BackupTimes(), (std::vector<std::int64_t>{kFirstBackup}));
    bool traced = false;
    for (const skrivo::TraceRecord& record : skrivo::TakeTraceRecords()) {
      traced |= !record.codes.empty() && record.codes[0] == ArchiveApi::kStreamCorruptedError;
    }
    EXPECT_TRUE(traced) << "the reader is told why backups are missing";
    const Common::Error error = error_testing::Thrown([&] { WriteBackup(4000, blob); });
    EXPECT_TRUE(ErrorChainHasCode(error, ArchiveApi::kStreamCorruptedError))
        << std::hex << error.GetCode();
    EXPECT_EQ(Contents("store.zrk.meta"), damaged) << "nothing appended behind the damage";
  }
}

}  // namespace AppBackup::Archive2::storage_damage
