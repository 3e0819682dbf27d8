// Test support of the ranked storage: the sqlite3 tool's view of a file, and a fixture with a
// writer database on the mirror road and the provider of one bunch over it.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plugin/file/model/testing/file_testing.h"
#include "plugin/foundation/text/buffer.h"
#include "plugin/items/item_by_uid_finder.h"
#include "plugin/items/item_reader.h"
#include "plugin/items/item_writer.h"
#include "plugin/items/link_resolver.h"
#include "plugin/places/testing/sqlite_bytes.h"
#include "plugin/sqlite/connection.h"
#include "plugin/sqlite/custom_sqlite_vfs.h"
#include "plugin/sqlite/testing/mirrored_place_test.h"
#include "plugin/storage/ranked/internal/ranked_database_provider.h"
#include "plugin/storage/ranked/schema_statements.h"

namespace ranked_testing {

// The modes a storage is opened in.
inline constexpr std::int32_t kReadMode = 0;
inline constexpr std::int32_t kAppendMode = 1;
inline constexpr std::int32_t kNewChainMode = 3;

inline std::string Narrow(const std::u16string& text) {
  return std::string(text.begin(), text.end());
}

// The output of the sqlite3 tool run on `path`, one line per row.
// The lines the sqlite3 tool prints for `sql` on the database at `path`. A database it changes has
// its pages sealed again, as a writer of this plug-in would leave it (sqlite_bytes.h).
inline std::vector<std::string> Sqlite3Lines(const std::string& path, const std::string& sql) {
  const std::string before = file_testing::ReadFileBytes(path);
  const std::string command = "sqlite3 '" + path + "' \"" + sql + "\"";
  std::vector<std::string> lines;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return lines;
  std::string line;
  for (int c = fgetc(pipe); c != EOF; c = fgetc(pipe)) {
    if (c != '\n') {
      line += static_cast<char>(c);
    } else {
      lines.push_back(line);
      line.clear();
    }
  }
  EXPECT_EQ(pclose(pipe), 0) << command;
  if (file_testing::ReadFileBytes(path) != before) session_testing::SealDatabaseFilePages(path);
  return lines;
}

inline AppBackup::PropertyMapHolder Props(AppBackup::PropertyMap map) {
  return std::make_shared<AppBackup::PropertyMap>(std::move(map));
}

// A session's link resolver over a finder of its own. The readers the finder caches hold the
// resolver, so its cache is cleared when this goes; a session must do the same when it closes.
struct TestResolver {
  std::shared_ptr<AppBackup::ItemByUidFinder> finder =
      std::make_shared<AppBackup::ItemByUidFinder>();
  std::shared_ptr<AppBackup::LinkResolver> resolver =
      std::make_shared<AppBackup::LinkResolver>(finder, std::weak_ptr<AppBackup::ItemReader>());

  TestResolver() = default;
  TestResolver(const TestResolver&) = delete;
  TestResolver& operator=(const TestResolver&) = delete;
  ~TestResolver() { finder->ClearItemReaderCache(); }
};

// A blob record of `bytes` under `tag` and `rank`.
inline AppBackup::BlobRecord Blob(std::uint8_t tag, std::uint32_t rank, const std::string& bytes) {
  return AppBackup::BlobRecord{
      {tag, rank}, CreateBufferOverBlob(std::vector<std::uint8_t>(bytes.begin(), bytes.end()))};
}

inline std::u16string Wide(std::int64_t number) {
  const std::string digits = std::to_string(number);
  return std::u16string(digits.begin(), digits.end());
}

// A statement as SQLite keeps it in the schema table: without "IF NOT EXISTS" and the schema.
inline std::string AsStored(const std::u16string& text) {
  std::string stored = Narrow(text);
  const std::string prefix = "IF NOT EXISTS {0}.";
  stored.erase(stored.find(prefix), prefix.size());
  return stored;
}

// Rows of `sql` on a connection, columns joined by "|" as the sqlite3 tool shows them.
inline std::vector<std::string> Rows(const std::shared_ptr<Data::Connection>& connection,
                                     const std::u16string& sql) {
  std::vector<std::string> rows;
  auto command = connection->CreateCommand(sql);
  for (auto result = command->ExecuteQuery(); result->IsValid(); result->MoveNext()) {
    std::string row;
    for (std::int32_t i = 0; i < result->GetFieldCount(); ++i) {
      if (i > 0) row += "|";
      if (!result->IsNull(i)) row += result->GetUtf8String(i);
    }
    rows.push_back(row);
  }
  return rows;
}

// The writer database "metadata.sqlite" with the bunch directory and the meta tables of
// `kArchiveVersion`, and the provider of bunch `kBunch` (read over the place, written on mirrors).
class RankedStorageTest : public sqlite_testing::MirroredPlaceTest {
 protected:
  static constexpr std::uint64_t kBunch = 7;
  static constexpr std::uint32_t kArchiveVersion = 8;

  void SetUp() override {
    MirroredPlaceTest::SetUp();
    read_vfs_ = AppBackup::CreateVfsOverPlace(place_);
    OpenWriter(kArchiveVersion);
  }
  void TearDown() override {
    provider_.reset();
    writer_.reset();
    read_vfs_.reset();
    reading_place_.reset();
    MirroredPlaceTest::TearDown();
  }

  // Databases read from here on through a reading place of their own: a reading place reads the
  // archive's databases as they were when it first read one, so reads after edits behind its back
  // need a new one.
  void ReadThroughAFreshPlace() {
    reading_place_ = AppBackup::CreateArchivePlaceOverArchive(&host_, u"host://a");
    read_vfs_ = AppBackup::CreateVfsOverPlace(reading_place_);
  }

  void OpenWriter(std::uint32_t version) {
    writer_ = Data::OpenSqliteDatabaseForWriting(u"metadata.sqlite", mirror_vfs_);
    auto connection = writer_->GetConnection();
    for (const std::u16string* text :
         {&AppBackup::RankedSchema::BunchesTableSql, &AppBackup::RankedSchema::BunchesIndexSql,
          &AppBackup::RankedSchema::BlobRanksTableSql}) {
      std::u16string sql = *text;
      sql.replace(sql.find(u"{0}"), 3, u"main");
      Data::ExecuteSqlNonQuery(connection, sql);
    }
    AppBackup::RankedSchema::CreateItemTables(*writer_);
    AppBackup::RankedSchema::CreateMetaTables(*writer_, version);
    provider_ = std::make_shared<AppBackup::RankedDatabaseProvider>(read_vfs_, mirror_vfs_, kBunch,
                                                                    writer_);
  }

  // Closes every database and copies the mirrors into the place.
  void CloseAndCopy() {
    provider_.reset();
    writer_.reset();
    engine_->CopyToPlace();
  }

  std::shared_ptr<Data::Connection> RankConnection() {
    return provider_->GetReadWriteRankDatabase(1)->GetConnection();
  }

  std::shared_ptr<AppBackup::ArchivePlace> reading_place_;  // see ReadThroughAFreshPlace
  std::shared_ptr<Data::Sqlite::Vfs> read_vfs_;
  std::shared_ptr<Data::Database> writer_;
  std::shared_ptr<AppBackup::RankedDatabaseProvider> provider_;
};

}  // namespace ranked_testing
