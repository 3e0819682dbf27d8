// The item tree the ranked storage's write benchmarks store: about 200,000 items of depth 4 below
// one session item (fan-out 5, 20, 40, 50; item ranks 1, 2, 3, 0), four properties each (number,
// text, flag, 16 bytes); and one session of the bare root writer stack on the mirror road of a
// directory place, as the storage writer would open it.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "plugin/places/archive_place_over_archive.h"
#include "plugin/places/testing/directory_host_archive.h"
#include "plugin/serialize/property_name_encoder.h"
#include "plugin/sqlite/connection.h"
#include "plugin/sqlite/custom_sqlite_vfs.h"
#include "plugin/sqlite/database_mirroring_engine.h"
#include "plugin/storage/ranked/backup_time_gathering_writer.h"
#include "plugin/storage/ranked/blob_ranks.h"
#include "plugin/storage/ranked/bunch_provider.h"
#include "plugin/storage/ranked/bunch_table.h"
#include "plugin/storage/ranked/item_header.h"
#include "plugin/storage/ranked/root_item_writer.h"
#include "plugin/storage/ranked/schema_statements.h"

namespace ranked_bench {

// An empty `name` below `parent`, what an earlier run left there removed.
inline std::string FreshSubdirectory(const std::string& parent, const char* name) {
  // The parent must already exist, because mkdir makes only the last component of the path.
  const std::string path = parent + "/" + name;
  // A run on what an earlier one left would measure something else.
  if (std::system(("rm -rf --one-file-system " + path).c_str()) != 0) std::abort();
  mkdir(path.c_str(), 0700);
  return path;
}

// One constant feeds the meta tables, the rank tables and the root writer, so all three agree on
// the version.
constexpr std::uint32_t kArchiveVersion = 8;
constexpr std::uint64_t kBunch = 1;
// Indexed by level together with kItemRank. Both arrays need kDepth entries: WriteSubtree indexes
// them up to level kDepth - 1.
constexpr int kFanOut[] = {5, 20, 40, 50};
constexpr std::uint32_t kItemRank[] = {1, 2, 3, 0};
constexpr int kDepth = 4;

// Multiplies down the levels and adds each one up: 5 + 100 + 4,000 + 200,000 = 204,105. The
// session item is not counted.
inline int ItemCount() {
  int count = 0;
  int level = 1;
  for (const int fan_out : kFanOut) count += level *= fan_out;
  return count;
}

// Widens byte by byte without decoding UTF-8, so it suits ASCII text only.
inline std::u16string Wide(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

// Puts `schema` in place of every "{0}". The search restarts at the beginning after each
// replacement, so `schema` must not contain "{0}" itself or the loop would not end.
inline std::string ForSchema(const std::u16string& text, const std::string& schema) {
  std::string sql(text.begin(), text.end());
  for (auto at = sql.find("{0}"); at != std::string::npos; at = sql.find("{0}")) {
    sql.replace(at, 3, schema);
  }
  return sql;
}

// Values follow from the index: item 300 gets size 1,228,800, flag true and sixteen bytes of 44
// (300 modulo 256). RawRun::WriteAttributes in the write benchmark binds the same four properties
// by hand, so a change here has to be made there too.
inline AppBackup::PropertyMapHolder ItemProperties(int index) {
  return std::make_shared<AppBackup::PropertyMap>(AppBackup::PropertyMap{
      {"size", std::uint64_t(index) * 4096},
      {"name", std::u16string(u"mailbox of an account")},
      {"flag", index % 2 == 0},
      {"digest", AppBackup::PropertyBytes(16, static_cast<unsigned char>(index))}});
}

// One session of the storage as its writer opens it, on the mirror road of a directory place.
struct Session {
  explicit Session(const std::string& archive)
      : host(archive),
        place(AppBackup::CreateArchivePlaceOverArchive(&host, u"bench")),
        engine(AppBackup::CreateRenamingFileMirroringEngineDelegate(
            AppBackup::CreateDatabaseMirroringEngine(place))),
        mirror_vfs(AppBackup::CreateVfsOverMirroringEngine(engine)),
        read_vfs(AppBackup::CreateVfsOverPlace(place)),
        writer(Data::OpenSqliteDatabaseForWriting(u"metadata.sqlite", mirror_vfs)) {
    // The tables of the writer database have to exist before the bunch row is inserted and before
    // the root writer stack is built on them.
    AppBackup::CreateBunchesTable(*writer);
    Data::ExecuteSqlNonQuery(writer->GetConnection(),
                             Wide(ForSchema(AppBackup::RankedSchema::BlobRanksTableSql, "main")));
    AppBackup::RankedSchema::CreateItemTables(*writer);
    AppBackup::RankedSchema::CreateMetaTables(*writer, kArchiveVersion);
    bunches =
        std::make_unique<AppBackup::ReadWriteBunchProvider>(place, read_vfs, writer, 3, mirror_vfs);
    auto bunch = bunches->GetReadWriteBunch(kBunch);
    AppBackup::InsertBunch(*writer, kBunch);
    AppBackup::RankedSchema::CreateRankTables(*bunch.database_provider, kArchiveVersion);
    root = AppBackup::CreateBackupTimeGatheringWriter(
        AppBackup::CreateSqliteRankedRootWriter(
            bunch.items_buffer, bunch.blob_writer, bunch.database_provider,
            AppBackup::CreateBlobRankStatistics(writer, kBunch),
            std::make_shared<AppBackup::EncodingContext>(
                AppBackup::EncodingContext{AppBackup::CreatePropertyNameEncoder()}),
            kArchiveVersion),
        writer, kBunch);
  }
  ~Session() {
    // The root writer goes first because it works on the bunch's buffer and databases, then the
    // provider, then this reference to the writer database. The file systems, place and host are
    // members that outlive this body.
    root.reset();
    bunches.reset();
    writer.reset();
  }

  // Members are initialised in declaration order and each builds on those above it: the place
  // points at `host`, the engine takes the place, and the writer database opens through
  // `mirror_vfs`. Keep this order.
  session_testing::DirectoryHostArchive host;
  std::shared_ptr<AppBackup::ArchivePlace> place;
  std::shared_ptr<AppBackup::RenamingMirroringEngine> engine;
  std::shared_ptr<Data::Sqlite::Vfs> mirror_vfs;
  std::shared_ptr<Data::Sqlite::Vfs> read_vfs;
  std::shared_ptr<Data::Database> writer;
  std::unique_ptr<AppBackup::ReadWriteBunchProvider> bunches;
  std::unique_ptr<AppBackup::ItemWriter> root;
};

inline double CpuSeconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// `items` doubles as the next free index. `wait` adds up the time spent inside Close.
struct Counters {
  int items = 0;
  std::chrono::nanoseconds wait{0};
};

// Numbers items before their children but closes them after. The first branch is item0, item1,
// item2 with leaves item3 to item52, and item2's next sibling is item53.
inline void WriteSubtree(AppBackup::ItemWriter& parent, int level, Counters& counters) {
  for (int i = 0; i < kFanOut[level]; ++i) {
    const int index = counters.items++;
    auto item = parent.CreateChild(kItemRank[level],
                                   AppBackup::ItemUid{Wide("item" + std::to_string(index)), 2, 1});
    item->WriteProperties(0, ItemProperties(index));
    if (level + 1 < kDepth) WriteSubtree(*item, level + 1, counters);
    // The clock starts after the subtree is done, so a parent's interval never includes its
    // children's and no waiting time is counted twice.
    const auto start = std::chrono::steady_clock::now();
    item->Close();
    counters.wait += std::chrono::steady_clock::now() - start;
  }
}

}  // namespace ranked_bench
