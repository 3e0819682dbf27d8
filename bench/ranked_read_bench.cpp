// The ranked storage's read road next to SQLite's C API: the ~200,000-item tree of
// ranked_bench_tree.h, stored once through the storage's openers into a layout-2 place, is walked
// from a freshly opened storage root with `ReadProperties` on every item, and read by one raw join
// per rank database of the same item, parent and attribute rows. Target: within 3x per item.
//   ranked_read_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "bench/ranked_bench_tree.h"
#include "bench/raw_sqlite.h"
#include "bench/scratch_directory.h"
#include "plugin/items/item_by_uid_finder.h"
#include "plugin/items/link_resolver.h"
#include "plugin/places/testing/test_places.h"
#include "plugin/storage/ranked/ranked_storage_opening.h"
#include "plugin/storage/ranked/testing/fixed_chain_coordinator.h"

namespace {

using namespace ranked_bench;

constexpr std::int32_t kAppendMode = 1;
constexpr std::int32_t kReadMode = 0;

// `place` is built on `*host`, so `host` is declared first and destroyed last.
struct Stored {
  std::string directory;
  std::unique_ptr<session_testing::DirectoryHostArchive> host;
  std::shared_ptr<AppBackup::ArchivePlace> place;  // keeps the storage properties
};

// The stored tree, written on first use.
const Stored& StoredTree() {
  // Initialised once and shared by both benchmarks. Each calls this before its timing loop, so
  // storing the tree is not measured, and repeated runs of a benchmark do not write it again.
  static const Stored stored = [] {
    Stored result;
    result.directory =
        FreshSubdirectory(ScratchDirectoryWithAppTemp("tarvo_ranked_read_bench"), "stored");
    result.host = std::make_unique<session_testing::DirectoryHostArchive>(result.directory);
    result.place = std::make_shared<session_testing::Layout2TestPlace>(*result.host);
    const std::shared_ptr<AppBackup::ArchivePlace>& place = result.place;
    AppBackup::StorageCandidate storage =
        AppBackup::OpenSqliteRankedStorage(place, kAppendMode, {});
    storage.Writer->SetCoordinator(std::make_shared<ranked_testing::FixedChainCoordinator>(1));
    auto resolver =
        std::make_shared<AppBackup::LinkResolver>(nullptr, std::weak_ptr<AppBackup::ItemReader>());
    {
      // The inner block destroys the session item and the root writer before the storage is saved
      // and closed. Both are closed explicitly first, child before parent.
      auto root = storage.Writer->OpenRoot(std::make_shared<AppBackup::PropertyMap>(), resolver);
      Counters counters;
      auto session_item = root->CreateChild(0, AppBackup::ItemUid{u"session", 1, 1});
      WriteSubtree(*session_item, 0, counters);
      session_item->Close();
      root->Close();
    }
    storage.Writer->Save();
    storage.Writer->Close(0);
    return result;
  }();
  return stored;
}

// Counts the items below `item`, not `item` itself, so a leaf gives 0 and the session item gives
// ItemCount().
int Walk(const AppBackup::ItemReader& item) {
  int count = 0;
  for (auto children = item.GetChildren(); children->IsValid(); children->MoveNext()) {
    const AppBackup::ItemReaderPtr child = children->GetValue();
    // A new holder for each item, so no properties carry over from the one before.
    AppBackup::PropertyMapHolder properties;
    child->ReadProperties(0, properties);
    benchmark::DoNotOptimize(properties->size());
    count += 1 + Walk(*child);
  }
  return count;
}

void StorageWalk(benchmark::State& state) {
  const Stored& stored = StoredTree();
  int items = 0;
  for (auto _ : state) {
    // Opening the storage belongs to the measured time, as opening and attaching the databases
    // does in RawJoin. The storage, resolver and root are rebuilt on each pass; only the place is
    // kept.
    AppBackup::StorageCandidate storage =
        AppBackup::OpenSqliteRankedStorage(stored.place, kReadMode, {});
    storage.Reader->SetCoordinator(std::make_shared<ranked_testing::FixedChainCoordinator>(0));
    auto resolver = std::make_shared<AppBackup::LinkResolver>(
        std::make_shared<AppBackup::ItemByUidFinder>(), std::weak_ptr<AppBackup::ItemReader>());
    std::shared_ptr<AppBackup::ItemReader> root = storage.Reader->OpenRootReader(resolver);
    items = Walk(*root->FindChild({u"session", 0, 0}));
  }
  // `items` holds the last pass alone, so it is compared with one tree and not with the
  // iterations' total.
  if (items != ItemCount()) state.SkipWithError("the walk missed items");
  state.SetItemsProcessed(state.iterations() * ItemCount());
}
BENCHMARK(StorageWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each rank database's items with their parents and their rank-0 attributes, which all lie in rank
// database 1: the rows the walk reads, each column decoded as the walk decodes it (names and texts
// as UTF-16, numbers, flags, bytes copied out).
void RawJoin(benchmark::State& state) {
  const std::string& directory = StoredTree().directory;
  int items = 0;
  for (auto _ : state) {
    // Rank database 1 is opened as "main" since it holds the attributes that all three joins need;
    // 2 and 3 are attached as r2 and r3.
    sqlite3* db = OpenRawSqlite(directory + "/bunch_1_rank_1_meta.sqlite");
    for (int rank = 2; rank <= 3; ++rank) {
      RawExec(db, "ATTACH '" + directory + "/bunch_1_rank_" + std::to_string(rank) +
                      "_meta.sqlite' AS r" + std::to_string(rank));
    }
    items = 0;
    // Item rank 0 has no database of its own here: the 200,000 leaves lie in database 1 with the 5
    // items of rank 1. Databases 2 and 3 add 100 and 4,000, which makes 204,105.
    for (int rank = 1; rank <= 3; ++rank) {
      const std::string schema = rank == 1 ? "main" : "r" + std::to_string(rank);
      // Item ids are unique only within one rank database, so the attributes must match on
      // itemRank as well; without it an item would also pick up the attributes of its namesakes by
      // id in other ranks. The result has one row per attribute, four for each item.
      const std::string sql =
          "SELECT items.itemId, children.parentId, children.parentRank, items.rank, items.type, "
          "items.backupTime, items.name, attributes.name, attributes.valueType, attributes.value "
          "FROM " +
          schema + ".children INNER JOIN " + schema +
          ".items ON items.itemId=children.itemId INNER JOIN main.attributes ON "
          "attributes.itemId=items.itemId AND attributes.itemRank=" +
          std::to_string(rank) + " AND attributes.rank=0";
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) std::abort();
      // Reset for each rank because ids repeat between databases. An item is counted when the id
      // changes, which relies on its attribute rows arriving next to each other; if they were
      // scattered, the count would come out too high and the check after the loop would report it.
      std::int64_t last = -1;
      while (sqlite3_step(statement) == SQLITE_ROW) {
        const std::int64_t id = sqlite3_column_int64(statement, 0);
        if (id != last) {
          ++items;
          // The item's own columns repeat on each of its attribute rows, so they are decoded only
          // on the first, as the walk reads an item once.
          for (int column = 1; column <= 5; ++column) {
            benchmark::DoNotOptimize(sqlite3_column_int64(statement, column));
          }
          benchmark::DoNotOptimize(
              std::u16string(static_cast<const char16_t*>(sqlite3_column_text16(statement, 6))));
        }
        last = id;
        benchmark::DoNotOptimize(sqlite3_column_int(statement, 7));
        // The value type picks the decoding: for this tree 2 is the size and 4 the flag, both read
        // as integers, 5 the digest, and 3 the text, which takes the default branch.
        switch (sqlite3_column_int(statement, 8)) {
          case 1:
          case 2:
          case 4:
            benchmark::DoNotOptimize(sqlite3_column_int64(statement, 9));
            break;
          case 5: {
            // SQLite owns this buffer and may reuse it at the next step, hence the copy into a
            // vector.
            const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, 9));
            benchmark::DoNotOptimize(
                std::vector<std::uint8_t>(bytes, bytes + sqlite3_column_bytes(statement, 9)));
            break;
          }
          default:
            benchmark::DoNotOptimize(
                std::u16string(static_cast<const char16_t*>(sqlite3_column_text16(statement, 9))));
        }
      }
      // Each statement has to be finalized before sqlite3_close, which refuses to close a
      // connection that still has one.
      sqlite3_finalize(statement);
    }
    sqlite3_close(db);
  }
  if (items != ItemCount()) state.SkipWithError("the join missed items");
  state.SetItemsProcessed(state.iterations() * ItemCount());
}
BENCHMARK(RawJoin)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

TARVO_BENCHMARK_MAIN({"StorageWalk", "RawJoin", 3.0});
