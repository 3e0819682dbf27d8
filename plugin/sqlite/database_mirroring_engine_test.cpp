#include "plugin/sqlite/database_mirroring_engine.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "plugin/foundation/errors/error.h"
#include "plugin/places/archive_place_over_archive.h"
#include "plugin/places/testing/session_testing.h"
#include "plugin/sqlite/connection.h"
#include "plugin/sqlite/custom_sqlite_vfs.h"
#include "plugin/sqlite/sqlite_errors.h"
#include "plugin/sqlite/testing/default_vfs.h"
#include "plugin/sqlite/testing/mirrored_place_test.h"

namespace {

using error_testing::ChainCodes;
using error_testing::ExpectThrown;
using sqlite_testing::Wide;

class MirrorTest : public sqlite_testing::MirroredPlaceTest {
 protected:
  // Rows of `table` in the place's copy of `name`, read with SQLite's own VFS.
  std::int32_t PlaceRows(const std::string& name, const std::u16string& table) {
    auto database = Data::OpenSqliteDatabaseForReading(Wide(host_.PathOf(name)),
                                                       sqlite_testing::MakeDefaultVfs());
    return database->GetConnection()
        ->CreateCommand(u"SELECT count(*) FROM " + table)
        ->ExecuteQuery()
        ->GetInt32(0);
  }
  static void Run(Data::Database& database, const std::u16string& sql) {
    Data::ExecuteSqlNonQuery(database.GetConnection(), sql);
  }
};

TEST_F(MirrorTest, ChangesReachThePlaceOnlyWhenCopied) {
  {
    auto database = Data::OpenSqliteDatabaseForWriting(u"metadata.sqlite", mirror_vfs_);
    Run(*database, u"CREATE TABLE items (id INTEGER PRIMARY KEY)");
    Run(*database, u"INSERT INTO items VALUES (1)");
  }
  EXPECT_FALSE(place_->DoesExist(u"metadata.sqlite"));
  engine_->CopyToPlace();
  EXPECT_EQ(PlaceRows("metadata.sqlite", u"items"), 1);
  const auto tags = host_.TakeHdchRequests();
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0].name, "metadata.sqlite");
  EXPECT_EQ(tags[0].value, 3u);
  engine_->CopyToPlace();  // an empty schedule does nothing
  EXPECT_TRUE(host_.TakeHdchRequests().empty());
}

TEST_F(MirrorTest, AReopenBeforeTheCopyKeepsTheUncopiedRows) {
  {
    auto database = Data::OpenSqliteDatabaseForWriting(u"db.sqlite", mirror_vfs_);
    Run(*database, u"CREATE TABLE items (id INTEGER)");
    Run(*database, u"INSERT INTO items VALUES (1)");
  }
  engine_->CopyToPlace();
  {
    auto database = Data::OpenSqliteDatabaseForWriting(u"db.sqlite", mirror_vfs_);
    Run(*database, u"INSERT INTO items VALUES (2)");
  }
  {
    // Reopened and attached again: SQLite resolves the name each time.
    auto main = Data::OpenSqliteDatabaseForWriting(u"db.sqlite", mirror_vfs_);
    auto attached = Data::AttachDatabase(main->GetConnection(), u"db.sqlite", u"again");
    EXPECT_EQ(main->GetConnection()
                  ->CreateCommand(u"SELECT count(*) FROM items")
                  ->ExecuteQuery()
                  ->GetInt32(0),
              2);
    Run(*main, u"INSERT INTO items VALUES (3)");
  }
  EXPECT_EQ(PlaceRows("db.sqlite", u"items"), 1);
  engine_->CopyToPlace();
  EXPECT_EQ(PlaceRows("db.sqlite", u"items"), 3);
}

TEST_F(MirrorTest, OnlyPlainFileNamesAreMirrored) {
  for (const std::u16string name :
       {u"sub/db.sqlite", u"sub\\db.sqlite", u"file:db.sqlite", u"/tmp/db.sqlite"}) {
    SCOPED_TRACE(std::string(name.begin(), name.end()));
    const Common::Error error =
        ExpectThrown([&] { Data::OpenSqliteDatabaseForWriting(name, mirror_vfs_); });
    EXPECT_EQ(ChainCodes(error).back(), kSqliteNameNotFlatErrorCode);
  }
  EXPECT_EQ(ExpectThrown([&] { engine_->CreateEmptyFile(u"a/b", u"b"); }).GetCode(),
            kSqliteNameNotFlatErrorCode);
  auto memory = Data::OpenSqliteDatabaseForWriting(u":memory:", mirror_vfs_);
  EXPECT_EQ(ChainCodes(ExpectThrown([&] {
              Data::AttachDatabase(memory->GetConnection(), u"file:x.sqlite?vfs=unix", u"x");
            })).back(),
            kSqliteNameNotFlatErrorCode);
}

TEST_F(MirrorTest, RenamingsAndTheFirstScheduledNameDecideWhereACopyGoes) {
  engine_->AddRenaming(u"new.sqlite", u"renamed.sqlite");
  {
    auto database = Data::OpenSqliteDatabaseForWriting(u"new.sqlite", mirror_vfs_);
    Run(*database, u"CREATE TABLE t (a)");
  }
  engine_->ScheduleCopy(u"new.sqlite", u"ignored.sqlite");
  engine_->CopyToPlace();
  EXPECT_TRUE(place_->DoesExist(u"renamed.sqlite"));
  EXPECT_FALSE(place_->DoesExist(u"new.sqlite"));
  EXPECT_FALSE(place_->DoesExist(u"ignored.sqlite"));
  EXPECT_EQ(PlaceRows("renamed.sqlite", u"t"), 0);
}

TEST_F(MirrorTest, TheMirrorDirectoryIsPrivateAndGoesWithTheEngine) {
  const std::u16string path = engine_->CreateEmptyFile(u"x.sqlite", u"x.sqlite");
  const std::string directory(path.begin(), path.end() - 8);
  struct stat status {};
  ASSERT_EQ(stat(directory.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  EXPECT_EQ(directory.rfind(temp_, 0), 0u);
}

}  // namespace
