// The storage as the session layer sees it, over a directory place: backups written through the
// candidate's writer, saved, read back through a read-only candidate, removed and consolidated;
// an encrypted storage's files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/text/buffer.h"
#include "plugin/items/item_by_uid_finder.h"
#include "plugin/items/link_resolver.h"
#include "plugin/places/archive_place.h"
#include "plugin/places/testing/session_testing.h"
#include "plugin/places/testing/test_places.h"
#include "plugin/storage/archive2/archive_accessor.h"
#include "plugin/storage/archive2/storage_opening.h"
#include "plugin/storage/archive2/testing/storage_testing.h"

namespace AppBackup::Archive2::storage_tests {

using archive2_testing::DirectoryPlace;
using archive2_testing::OpenedStorage;
using archive2_testing::PatternBytes;
using archive2_testing::ReadBlobBytes;

// The times tell the backups apart: both have a top-level item named "site", and removal names a
// backup by its time.
constexpr std::int64_t kFirstBackup = 1000;
constexpr std::int64_t kSecondBackup = 2000;
constexpr std::uint8_t kDataTag = 1;

PropertyMapHolder Properties(PropertyMap map) {
  return std::make_shared<PropertyMap>(std::move(map));
}

// Successive OpenedStorage objects in a test share this one place, which is how a later session
// finds what an earlier one saved.
class Archive2StorageTest : public session_testing::PlaceTest {
 protected:
  std::shared_ptr<ArchivePlace> place_ = std::make_shared<DirectoryPlace>(host_);

  bool Exists(const std::string& name) { return std::ifstream(host_.PathOf(name)).good(); }
  std::uint64_t SizeOf(const std::string& name) {
    // Opened at the end, so the position is the length. A file that can't be opened gives -1,
    // which the cast turns into a huge size; check that the file exists first where that matters.
    std::ifstream file(host_.PathOf(name), std::ios::binary | std::ios::ate);
    return static_cast<std::uint64_t>(file.tellg());
  }
  // What the file system holds of the file, holes left out.
  std::uint64_t AllocatedBytes(const std::string& name) {
    struct stat status {};
    EXPECT_EQ(stat(host_.PathOf(name).c_str(), &status), 0);
    // st_blocks counts units of 512 bytes whatever the file system's own block size, so 8 blocks
    // are 4096 bytes.
    return static_cast<std::uint64_t>(status.st_blocks) * 512;
  }
  // Returns the raw bytes; a file that can't be opened reads as an empty string.
  std::string Contents(const std::string& name) {
    std::ifstream file(host_.PathOf(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }

  // Backup 1: site/dir/big (the blob given) and site/dir/small.
  void WriteFirstBackup(OpenedStorage& storage, const std::vector<std::uint8_t>& big) {
    std::unique_ptr<ItemWriter> root = storage.OpenRoot(nullptr);
    std::unique_ptr<ItemWriter> site = root->CreateChild(0, {u"site", 1, kFirstBackup});
    site->WriteProperties(0, Properties({{"BackupTime", std::uint64_t{kFirstBackup}}}));
    std::unique_ptr<ItemWriter> dir = site->CreateChild(0, {u"dir", 2, kFirstBackup});
    {
      std::unique_ptr<ItemWriter> item = dir->CreateChild(0, {u"big", 3, kFirstBackup});
      item->WriteProperties(0, Properties({{"owner", std::string("alice")}}));
      std::unique_ptr<OutputStream> blob = item->CreateBlob({{kDataTag, 0}, nullptr});
      // Written in pieces of 1 MiB: a 64 MiB blob takes 64 writes, a 256 KiB blob a single short
      // one. Each piece needs a new buffer because Write takes ownership of it.
      for (std::size_t at = 0; at < big.size(); at += 1 << 20) {
        const std::size_t length = std::min<std::size_t>(1 << 20, big.size() - at);
        std::unique_ptr<Buffer> buffer = CreateUninitializedBuffer(length);
        std::copy_n(big.data() + at, length, static_cast<std::uint8_t*>(buffer->GetData()));
        blob->Write(std::move(buffer));
      }
      blob->Close();
      item->Close();
    }
    {
      std::unique_ptr<ItemWriter> item = dir->CreateChild(0, {u"small", 3, kFirstBackup});
      // Handed over whole instead of through a stream, so the one backup covers both ways of
      // writing a blob.
      BlobRecord blob{{kDataTag, 0}, std::shared_ptr<Buffer>(CreateBufferOverBlob({'h', 'i'}))};
      item->WriteBlob(blob);
      item->Close();
    }
    // Writers are closed from the inside out: each item before its directory, then the site, then
    // the root.
    dir->Close();
    site->Close();
    root->Close();
  }

  // Lists the top-level items in the order the reader gives them; the tests expect the oldest
  // first.
  std::vector<std::int64_t> BackupTimes(OpenedStorage& storage) {
    std::vector<std::int64_t> times;
    for (auto children = storage.Root()->GetChildren(); children->IsValid(); children->MoveNext()) {
      times.push_back(children->GetValue()->GetUid().backup_time);
    }
    return times;
  }
};

// Each block is a session of its own, and its storage is destroyed before the next one opens the
// same files. The sizes taken between the blocks are the baselines for the later checks.
TEST_F(Archive2StorageTest, BackupsAreWrittenLinkedReadRemovedAndConsolidated) {
  const std::vector<std::uint8_t> big = PatternBytes(64u << 20, 1);
  {
    OpenedStorage storage(place_, 1);
    WriteFirstBackup(storage, big);
    storage.Save();
    EXPECT_TRUE(storage.Close());
  }
  const std::uint64_t first_data_bytes = SizeOf("store.zrk");
  // The data file must outgrow the blob, which shows that the pattern is stored at full size.
  // Without that, the small growth checked after the second backup would prove nothing.
  ASSERT_GT(first_data_bytes, big.size());
  {
    OpenedStorage storage(place_, 1);
    std::unique_ptr<ItemWriter> root = storage.OpenRoot(nullptr);
    std::unique_ptr<ItemWriter> site = root->CreateChild(0, {u"site", 1, kSecondBackup});
    site->WriteProperties(0, Properties({{"BackupTime", std::uint64_t{kSecondBackup}}}));
    // Refers to the first backup's item by its path. The link appears directly under the second
    // site as "big", without the "dir" level.
    site->AddChildReference(u"site/dir/big");
    site->Close();
    root->Close();
    storage.Save();
    EXPECT_TRUE(storage.Close());
  }
  // A second copy of the blob would add 64 MiB; a link has to stay under 1 MiB. The subtraction is
  // unsigned, so a file that shrank would fail here too.
  EXPECT_LT(SizeOf("store.zrk") - first_data_bytes, 1u << 20);
  {
    OpenedStorage storage(place_, 0);
    EXPECT_EQ(storage.candidate.Writer, nullptr);
    EXPECT_EQ(BackupTimes(storage), (std::vector<std::int64_t>{kFirstBackup, kSecondBackup}));
    // The site needs its time, since two backups have one by that name. The zeros here and below
    // do not narrow the search: "dir" was written with 2 and a time, yet {u"dir", 0, 0} finds it.
    ItemReaderPtr link = storage.Root()->FindChild({u"site", 0, kSecondBackup});
    ASSERT_NE(link, nullptr);
    link = link->FindChild({u"big", 0, 0});
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(ReadBlobBytes(*link, kDataTag), big);
    ItemReaderPtr small = storage.Root()
                              ->FindChild({u"site", 0, kFirstBackup})
                              ->FindChild({u"dir", 0, 0})
                              ->FindChild({u"small", 0, 0});
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(ReadBlobBytes(*small, kDataTag), (std::vector<std::uint8_t>{'h', 'i'}));
  }
  const std::uint64_t metadata_bytes = SizeOf("store.zrk.meta");
  {
    OpenedStorage storage(place_, 2);
    // The map goes from chain to versions; 1 is the chain to which the reader assigns all
    // versions.
    storage.candidate.Writer->RemoveItems({{1, {kFirstBackup}}},
                                          storage.links->GetPropertyNameEncoder());
    storage.Save();
    EXPECT_FALSE(storage.Close());
  }
  EXPECT_FALSE(Exists("~store.zrk.meta"));
  // Must hold before the size is compared, as SizeOf means nothing for an absent file.
  ASSERT_TRUE(Exists("store.zrk.meta"));
  EXPECT_LT(SizeOf("store.zrk.meta"), metadata_bytes) << "rewritten without backup 1";
  {
    OpenedStorage storage(place_, 0);
    EXPECT_EQ(BackupTimes(storage), (std::vector<std::int64_t>{kSecondBackup}));
    ItemReaderPtr link =
        storage.Root()->FindChild({u"site", 0, kSecondBackup})->FindChild({u"big", 0, 0});
    ASSERT_NE(link, nullptr);
    // The blob was written by the backup just removed. It has to stay readable because the second
    // backup still links to it.
    EXPECT_EQ(ReadBlobBytes(*link, kDataTag), big);
  }
}

// Removing a backup invalidates its top-level item alone; the sparse pass of that same save frees
// the data of everything below it, not the pass of a later save.
TEST_F(Archive2StorageTest, RemovingABackupFreesItsDataAtTheSameSave) {
  const std::vector<std::uint8_t> big = PatternBytes(16u << 20, 2);
  {
    OpenedStorage storage(place_, 1);
    WriteFirstBackup(storage, big);
    storage.Save();
    EXPECT_TRUE(storage.Close());
  }
  const std::uint64_t before = AllocatedBytes("store.zrk");
  // Makes sure that the blob really occupies disk space, and keeps before - big.size() below from
  // wrapping around.
  ASSERT_GE(before, big.size());
  {
    OpenedStorage storage(place_, 1);
    storage.candidate.Writer->RemoveItems({{1, {kFirstBackup}}},
                                          storage.links->GetPropertyNameEncoder());
    storage.Save();
    storage.Close();
  }
  // Allocated space is compared because freeing by holes need not change the file's length. If 17
  // MiB were allocated before, less than 2 MiB may remain: the 16 MiB blob has to go, with 1 MiB
  // of slack.
  EXPECT_LT(AllocatedBytes("store.zrk"), before - big.size() + (1u << 20));
}

TEST_F(Archive2StorageTest, AnEncryptedStorageKeepsNoBlobInClearAndNeedsItsPassword) {
  const std::vector<std::uint8_t> big = PatternBytes(256u << 10, 7);
  ArchiveSessionOptions options;
  options.StorageAccess = StorageAccessOptions{};
  // Used for the modifying sessions, which take their password from the access options and not
  // from the session password.
  options.StorageAccess.Get().Encryption = {true, u"s3cret", 1};
  {
    OpenedStorage storage(place_, 1, options);
    WriteFirstBackup(storage, big);
    storage.Save();
    storage.Close();
  }
  // Any 64 bytes of the blob would do; the data file must hold none of them.
  const std::string probe(big.begin() + 4096, big.begin() + 4096 + 64);
  // Without encryption, pattern bytes lie in the data file as they are, so searching for a run of
  // them tells the two kinds of storage apart.
  EXPECT_EQ(Contents("store.zrk").find(probe), std::string::npos);
  EXPECT_EQ(Contents("store.zrk.meta").find(probe), std::string::npos);

  struct Case {
    const char* what;
    Core::Optional<std::u16string> password;
    std::uint32_t error;
  };
  const Case cases[] = {
      {"right password", std::u16string(u"s3cret"), 0},
      {"wrong password", std::u16string(u"guess"), kArchivePasswordRequiredErrorCode},
      {"no password", Core::Optional<std::u16string>(), kArchivePasswordRequiredErrorCode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ArchiveSessionOptions reading;
    // The access options stay unset, so the session password is the sole source of a key; in the
    // last case there is no protector at all.
    reading.Password = c.password;
    OpenedStorage storage(place_, 0, reading);
    // Constructing the storage does not fail on a bad password; the error is asked for separately,
    // and nothing can be read after it.
    if (c.error != 0) {
      EXPECT_EQ(storage.OpenError(), c.error);
      continue;
    }
    ItemReaderPtr item = storage.Root()
                             ->FindChild({u"site", 0, kFirstBackup})
                             ->FindChild({u"dir", 0, 0})
                             ->FindChild({u"big", 0, 0});
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(ReadBlobBytes(*item, kDataTag), big);
  }

  // Consolidation reads both encrypted files and writes the new metadata encrypted.
  const std::uint64_t metadata_bytes = SizeOf("store.zrk.meta");
  {
    OpenedStorage storage(place_, 2, options);
    storage.candidate.Writer->RemoveItems({{1, {kFirstBackup}}},
                                          storage.links->GetPropertyNameEncoder());
    storage.Save();
    storage.Close();
  }
  EXPECT_FALSE(Exists("~store.zrk.meta"));
  EXPECT_LT(SizeOf("store.zrk.meta"), metadata_bytes) << "rewritten without the backup";
  ArchiveSessionOptions reading;
  reading.Password = std::u16string(u"s3cret");
  OpenedStorage consolidated(place_, 0, reading);
  // The storage opens with the password and has no backups left, which is different from failing
  // to open.
  EXPECT_TRUE(BackupTimes(consolidated).empty());
  OpenedStorage without_password(place_, 0);
  // Shows that the rewritten metadata is still protected: an empty storage asks for its password
  // too.
  EXPECT_EQ(without_password.OpenError(), kArchivePasswordRequiredErrorCode);
}

}  // namespace AppBackup::Archive2::storage_tests
