// The ranked storage's write road next to SQLite's C API writing the same rows: about 200,000
// items in a tree of depth 4 below one session item (fan-out 5, 20, 40, 50; item ranks 1, 2, 3,
// 0), four properties each (number, text, flag, 16 bytes), through the root writer until its
// Close has flushed the items buffer. The peer prepares the same statements on the same files
// (a writer database and three rank databases attached to an in-memory connection, journal_mode
// MEMORY, synchronous OFF) and commits every 100 items, writing in the order the buffer does
// (children before their parent). Target: within 1.5x. "producer_wait" is the time the writing
// thread spent handing items over (it blocks while the worker has not taken a full queue);
// "worker_cpu" is the CPU time of the process less the writing thread's, to set against the
// peer's CPU time where the machine is loaded.
//   ranked_write_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "bench/ranked_bench_tree.h"
#include "bench/raw_sqlite.h"
#include "bench/scratch_directory.h"
#include "plugin/storage/ranked/schema_statements.h"

namespace {

using namespace ranked_bench;

constexpr int kItemsPerTransaction = 100;

std::string FreshDirectory(const char* name) {
  return FreshSubdirectory(ScratchDirectoryWithAppTemp("tarvo_ranked_write_bench"), name);
}

void RankedWriter(benchmark::State& state) {
  double wait_seconds = 0;
  double worker_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto session = std::make_unique<Session>(FreshDirectory("ranked"));
    state.ResumeTiming();
    const double process_start = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const double thread_start = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    Counters counters;
    auto session_item = session->root->CreateChild(0, AppBackup::ItemUid{u"session", 1, 1});
    WriteSubtree(*session_item, 0, counters);
    session_item->Close();
    session->root->Close();
    state.PauseTiming();
    worker_seconds += (CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process_start) -
                      (CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - thread_start);
    wait_seconds += std::chrono::duration<double>(counters.wait).count();
    session.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * ItemCount());
  state.counters["producer_wait"] =
      benchmark::Counter(wait_seconds, benchmark::Counter::kAvgIterations);
  state.counters["worker_cpu"] =
      benchmark::Counter(worker_seconds, benchmark::Counter::kAvgIterations);
}
BENCHMARK(RankedWriter)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The peer: SQLite's C API on the same files and statements.
void CreateRawTables(sqlite3* db, const std::string& schema) {
  namespace schema_text = AppBackup::RankedSchema;
  for (const std::u16string* text :
       {&schema_text::ItemsTableSql, &schema_text::BlobsTableSql,
        &schema_text::ChildrenRefsTableSql, &schema_text::ChildrenRefsIndexSql,
        &schema_text::ChildrenTableSql, &schema_text::ChildrenIndexSql,
        &schema_text::ChildrenRanksTableSql, &schema_text::AttributesRanksTableSql,
        &schema_text::AttributesTableSql, &schema_text::AttributesIndexSql}) {
    RawExec(db, ForSchema(*text, schema));
  }
}

// The statements of one database, as the item writing database prepares them.
struct RawDatabase {
  RawDatabase(sqlite3* db, const std::string& schema) : db(db) {
    for (auto [statement, text] :
         {std::pair{&item, "INSERT INTO {0}.items VALUES(NULL,?,?,?,?)"},
          std::pair{&attribute, "INSERT INTO {0}.attributes VALUES(?,?,?,?,?,?)"},
          std::pair{&attribute_rank, "INSERT INTO {0}.attributesRanks VALUES(?,?)"},
          std::pair{&children_rank, "INSERT INTO {0}.childrenRanks VALUES(?,?)"},
          std::pair{&child, "INSERT INTO {0}.children VALUES(?,?,?)"}}) {
      const std::string sql = ForSchema(Wide(text), schema);
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, statement, nullptr) != SQLITE_OK) std::abort();
    }
  }
  ~RawDatabase() {
    for (sqlite3_stmt* statement : {item, attribute, attribute_rank, children_rank, child}) {
      sqlite3_finalize(statement);
    }
  }
  static void Run(sqlite3_stmt* statement) {
    if (sqlite3_step(statement) != SQLITE_DONE) std::abort();
    sqlite3_reset(statement);
  }

  sqlite3* db;
  sqlite3_stmt* item = nullptr;
  sqlite3_stmt* attribute = nullptr;
  sqlite3_stmt* attribute_rank = nullptr;
  sqlite3_stmt* children_rank = nullptr;
  sqlite3_stmt* child = nullptr;
};

struct RawRun {
  sqlite3* ranks = nullptr;
  std::map<std::uint32_t, std::unique_ptr<RawDatabase>> databases;  // 0 is the writer database
  int written = 0;

  std::int64_t WriteItem(std::uint32_t database_rank, std::uint32_t item_rank, int index,
                         const std::vector<std::pair<std::int64_t, std::uint32_t>>& children) {
    RawDatabase& own = *databases.at(database_rank);
    const std::u16string name = Wide("item" + std::to_string(index));
    sqlite3_bind_int(own.item, 1, static_cast<int>(item_rank));
    sqlite3_bind_int(own.item, 2, 2);
    sqlite3_bind_int64(own.item, 3, 1);
    sqlite3_bind_text16(own.item, 4, name.data(), static_cast<int>(name.size() * 2),
                        SQLITE_TRANSIENT);
    RawDatabase::Run(own.item);
    const std::int64_t id = sqlite3_last_insert_rowid(own.db);
    if (database_rank != 0) WriteAttributes(own, id, database_rank, index);
    WriteChildren(own, id, database_rank, children);
    if (database_rank != 0 && ++written % kItemsPerTransaction == 0) {
      RawExec(ranks, "COMMIT");
      RawExec(ranks, "BEGIN TRANSACTION");
    }
    return id;
  }

  // Attribute rank 0 of an item below the session item lies in database 1.
  void WriteAttributes(RawDatabase& own, std::int64_t id, std::uint32_t database_rank, int index) {
    sqlite3_stmt* insert = databases.at(1)->attribute;
    sqlite3_bind_int64(insert, 1, id);
    sqlite3_bind_int(insert, 2, static_cast<int>(database_rank));
    sqlite3_bind_int(insert, 3, 0);
    const std::u16string text = u"mailbox of an account";
    const std::vector<unsigned char> digest(16, static_cast<unsigned char>(index));
    // Names in byte order, as the property map keeps them: digest, flag, name, size.
    sqlite3_bind_int(insert, 4, 3);
    sqlite3_bind_int(insert, 5, 5);
    sqlite3_bind_blob(insert, 6, digest.data(), 16, SQLITE_TRANSIENT);
    RawDatabase::Run(insert);
    sqlite3_bind_int(insert, 4, 2);
    sqlite3_bind_int(insert, 5, 4);
    sqlite3_bind_int(insert, 6, index % 2 == 0);
    RawDatabase::Run(insert);
    sqlite3_bind_int(insert, 4, 1);
    sqlite3_bind_int(insert, 5, 3);
    sqlite3_bind_text16(insert, 6, text.data(), static_cast<int>(text.size() * 2),
                        SQLITE_TRANSIENT);
    RawDatabase::Run(insert);
    sqlite3_bind_int(insert, 4, 0);
    sqlite3_bind_int(insert, 5, 2);
    sqlite3_bind_int64(insert, 6, std::int64_t(index) * 4096);
    RawDatabase::Run(insert);
    sqlite3_bind_int64(own.attribute_rank, 1, id);
    sqlite3_bind_int(own.attribute_rank, 2, 0);
    RawDatabase::Run(own.attribute_rank);
  }

  void WriteChildren(RawDatabase& own, std::int64_t id, std::uint32_t database_rank,
                     const std::vector<std::pair<std::int64_t, std::uint32_t>>& children) {
    std::map<std::uint32_t, std::vector<std::int64_t>> by_rank;
    for (const auto& [child_id, child_rank] : children) by_rank[child_rank].push_back(child_id);
    for (const auto& [rank, ids] : by_rank) {
      RawDatabase& child_database = *databases.at(rank);
      for (const std::int64_t child_id : ids) {
        sqlite3_bind_int64(child_database.child, 1, child_id);
        sqlite3_bind_int64(child_database.child, 2, id);
        sqlite3_bind_int(child_database.child, 3, static_cast<int>(database_rank));
        RawDatabase::Run(child_database.child);
      }
      sqlite3_bind_int64(own.children_rank, 1, id);
      sqlite3_bind_int(own.children_rank, 2, static_cast<int>(rank));
      RawDatabase::Run(own.children_rank);
    }
  }

  // Post-order, as the items buffer receives the headers; returns (id, database rank).
  std::pair<std::int64_t, std::uint32_t> WriteTree(int level, int& next_index) {
    const int index = next_index++;
    std::vector<std::pair<std::int64_t, std::uint32_t>> children;
    if (level + 1 <= kDepth) {
      for (int i = 0; i < kFanOut[level]; ++i) children.push_back(WriteTree(level + 1, next_index));
    }
    const std::uint32_t item_rank = level == 0 ? 0 : kItemRank[level - 1];
    const std::uint32_t database_rank = level == 0 ? 0 : (item_rank == 0 ? 1 : item_rank);
    return {WriteItem(database_rank, item_rank, index, children), database_rank};
  }
};

void RawSqlite(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const std::string directory = FreshDirectory("raw");
    sqlite3* writer = OpenRawSqlite(directory + "/metadata.sqlite");
    CreateRawTables(writer, "main");
    sqlite3* ranks = OpenRawSqlite(":memory:");
    for (int rank = 1; rank <= 3; ++rank) {
      const std::string schema = "bunch_1_" + std::to_string(rank);
      RawExec(ranks, "ATTACH \"" + directory + "/bunch_1_rank_" + std::to_string(rank) +
                         "_meta.sqlite\" AS " + schema);
      RawExec(ranks, "PRAGMA " + schema + ".journal_mode=MEMORY");
      RawExec(ranks, "PRAGMA " + schema + ".synchronous=OFF");
      CreateRawTables(ranks, schema);
    }
    auto run = std::make_unique<RawRun>();
    run->ranks = ranks;
    run->databases[0] = std::make_unique<RawDatabase>(writer, "main");
    for (std::uint32_t rank = 1; rank <= 3; ++rank) {
      run->databases[rank] =
          std::make_unique<RawDatabase>(ranks, "bunch_1_" + std::to_string(rank));
    }
    state.ResumeTiming();
    RawExec(ranks, "BEGIN TRANSACTION");
    int next_index = 0;
    run->WriteTree(0, next_index);
    RawExec(ranks, "COMMIT");
    state.PauseTiming();
    run.reset();
    sqlite3_close(ranks);
    sqlite3_close(writer);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * ItemCount());
}
BENCHMARK(RawSqlite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

TARVO_BENCHMARK_MAIN({"RankedWriter", "RawSqlite", 1.5});
