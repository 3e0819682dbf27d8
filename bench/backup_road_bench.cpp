// The backup road inside the freeze window, from the agent's exit to the return of
// `SaveLogicalStructure`: a cPanel snapshot records the metadata of 10,000 accounts (3 databases,
// 5 mailboxes and 3 sites each), from a plain or a gzip file, as an item tree in the ranked storage
// of a directory host archive. A stand-in agent drops the metadata file and notes when it exits.
// Next to it, SQLite's C API inserts the same rows (every row of every database the road left,
// under the same schema) into fresh files in transactions of 1,000 rows, and syncs each file once
// as the road's copy into the host archive does. Rates count those rows. Counters give, from the
// agent's exit, when the snapshot reaches the metadata, when it hands the storage its first
// account (before that the storage has nothing to do) and when it is through with the metadata.
// Target: at least half the raw rate (ratio <= 2) and under 2 s of the agent's 10 s hold.
//   backup_road_bench --benchmark_counters_tabular=true
// As root: the snapshot keeps the agent's logs in /opt/Velmora, so /opt is a tmpfs of the
// benchmark's own mount namespace.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "bench/cpanel_metadata.h"
#include "bench/ranked_bench_tree.h"
#include "bench/raw_sqlite.h"
#include "bench/scratch_directory.h"
#include "platform/skrivo/skrivo.h"
#include "plugin/addon/hosting_snapshot.h"
#include "plugin/session/testing/directory_host_archive.h"
#include "plugin/storage/common/item_delegates.h"

namespace {

using Clock = std::chrono::system_clock;
using ranked_bench::FreshSubdirectory;

constexpr int kRowsPerTransaction = 1'000;

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

const std::string& Directory() { return ScratchDirectoryWithAppTemp("tarvo_backup_road_bench"); }

// When the calling thread reaches the metadata and hands the storage its first account item.
struct MetadataMarks {
  Clock::time_point start;
  Clock::time_point first_account;
  Clock::time_point end;  // the tree handed over and its parsed document freed
};

// Marks the first child created `depth` levels below the writer it wraps.
class FirstChildMark : public AppBackup::ItemWriterDelegate {
 public:
  FirstChildMark(AppBackup::PointerVariant<AppBackup::ItemWriter> wrapped, int depth,
                 Clock::time_point& mark)
      : ItemWriterDelegate(std::move(wrapped)), depth_(depth), mark_(mark) {}

  std::unique_ptr<AppBackup::ItemWriter> CreateChild(std::uint32_t rank,
                                                     const AppBackup::ItemUid& uid) override {
    std::unique_ptr<AppBackup::ItemWriter> child = Wrapped().CreateChild(rank, uid);
    if (depth_ > 1) {
      return std::make_unique<FirstChildMark>(
          AppBackup::PointerVariant<AppBackup::ItemWriter>::Owned(std::move(child)), depth_ - 1,
          mark_);
    }
    if (mark_ == Clock::time_point()) mark_ = Clock::now();
    return child;
  }

 private:
  int depth_;
  Clock::time_point& mark_;
};

class MarkedCpanelSnapshot : public TarvoBackup::SornCPanelSnapshotAddon {
 public:
  MarkedCpanelSnapshot(const TarvoBackup::HostingEnvironment& environment, MetadataMarks& marks)
      : SornCPanelSnapshotAddon({}, environment), marks_(marks) {}

  void WriteMetadata(std::shared_ptr<AppBackup::ItemWriter>& session_item) override {
    marks_.start = Clock::now();
    // Session item, panel instance, account.
    std::shared_ptr<AppBackup::ItemWriter> marked = std::make_shared<FirstChildMark>(
        AppBackup::PointerVariant<AppBackup::ItemWriter>::Shared(session_item), 2,
        marks_.first_account);
    SornCPanelSnapshotAddon::WriteMetadata(marked);
    marks_.end = Clock::now();
  }

 private:
  MetadataMarks& marks_;
};

// The plug-in directory with its stand-in agent, which copies the fixture named in "fixture" to
// the metadata path and writes the time it exits ("seconds.microseconds") to "exit_time".
struct Setup {
  Setup() : files(bench::WriteCpanelMetadataFiles(Directory())) {
    mkdir((Directory() + "/temp").c_str(), 0700);
    plugin = FreshSubdirectory(Directory(), "plugin");
    metadata = Directory() + "/metadata.json";
    const std::string agent = plugin + "/quill-agent";
    std::ofstream(agent) << "#!/bin/bash\n"
                         << "cp -- \"$(<'" << plugin << "/fixture')\" '" << metadata << "'\n"
                         << "printf '%s' \"$EPOCHREALTIME\" >'" << plugin << "/exit_time'\n";
    chmod(agent.c_str(), 0755);
  }

  void UseFixture(const std::string& path) const {
    std::ofstream(plugin + "/fixture") << path;
    std::remove(metadata.c_str());
  }

  Clock::time_point AgentExit() const {
    std::ifstream in(plugin + "/exit_time");
    std::string text;
    std::getline(in, text);
    // The separator is the locale's decimal point.
    const std::size_t point = text.find_first_not_of("0123456789");
    if (point == std::string::npos || point == 0) std::abort();
    return Clock::time_point(std::chrono::seconds(std::stoll(text.substr(0, point))) +
                             std::chrono::microseconds(std::stoll(text.substr(point + 1))));
  }

  // One save into the host archive in `archive_dir`.
  MetadataMarks Save(const std::string& archive_dir) const {
    TarvoBackup::HostingEnvironment environment;
    environment.executable_path = [] { return std::u16string(u"/usr/sbin/backupd"); };
    environment.openvz_info = plugin + "/veinfo";
    environment.openvz_stats = plugin + "/stats";
    environment.module_path = [this] { return plugin + "/libtarvo_sorn.so"; };
    environment.metadata_path = Wide(metadata);
    MetadataMarks marks;
    MarkedCpanelSnapshot snapshot(environment, marks);
    session_testing::DirectoryHostArchive archive(archive_dir);
    snapshot.SaveLogicalStructure(&archive, nullptr);
    return marks;
  }

  bench::CpanelMetadataFiles files;
  std::string plugin;
  std::string metadata;
};

const Setup& TheSetup() {
  static const Setup setup;
  return setup;
}

// A stored value as SQLite gives it.
struct Value {
  int type = SQLITE_NULL;
  sqlite3_int64 integer = 0;
  double real = 0;
  std::string bytes;  // text or blob
};

struct TableRows {
  std::string name;
  int columns = 0;
  std::vector<Value> values;  // row after row
};

struct DatabaseRows {
  std::string file;
  std::vector<std::string> schema;  // the statements that made its tables and indexes
  std::vector<TableRows> tables;
};

std::vector<Value> ReadTable(sqlite3* db, const std::string& name, int& columns) {
  sqlite3_stmt* select = nullptr;
  if (sqlite3_prepare_v2(db, ("SELECT * FROM \"" + name + "\"").c_str(), -1, &select, nullptr) !=
      SQLITE_OK) {
    std::abort();
  }
  columns = sqlite3_column_count(select);
  std::vector<Value> values;
  while (sqlite3_step(select) == SQLITE_ROW) {
    for (int c = 0; c < columns; ++c) {
      Value value;
      value.type = sqlite3_column_type(select, c);
      if (value.type == SQLITE_INTEGER) value.integer = sqlite3_column_int64(select, c);
      if (value.type == SQLITE_FLOAT) value.real = sqlite3_column_double(select, c);
      if (value.type == SQLITE_TEXT || value.type == SQLITE_BLOB) {
        const void* bytes = value.type == SQLITE_TEXT ? sqlite3_column_text(select, c)
                                                      : sqlite3_column_blob(select, c);
        value.bytes.assign(static_cast<const char*>(bytes), sqlite3_column_bytes(select, c));
      }
      values.push_back(std::move(value));
    }
  }
  sqlite3_finalize(select);
  return values;
}

DatabaseRows ReadDatabase(const std::string& directory, const std::string& file) {
  DatabaseRows rows{file, {}, {}};
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((directory + "/" + file).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
      SQLITE_OK) {
    std::abort();
  }
  sqlite3_stmt* master = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL AND name "
                     "NOT LIKE 'sqlite_%' ORDER BY rowid",
                     -1, &master, nullptr);
  while (sqlite3_step(master) == SQLITE_ROW) {
    const std::string type = reinterpret_cast<const char*>(sqlite3_column_text(master, 0));
    const std::string name = reinterpret_cast<const char*>(sqlite3_column_text(master, 1));
    rows.schema.push_back(reinterpret_cast<const char*>(sqlite3_column_text(master, 2)));
    if (type == "table") rows.tables.push_back(TableRows{name, 0, {}});
  }
  sqlite3_finalize(master);
  for (TableRows& table : rows.tables) table.values = ReadTable(db, table.name, table.columns);
  sqlite3_close(db);
  return rows;
}

// What one road left in its host archive, read once.
const std::vector<DatabaseRows>& RoadRows() {
  static const std::vector<DatabaseRows> rows = [] {
    const Setup& setup = TheSetup();
    setup.UseFixture(setup.files.plain);
    const std::string archive = FreshSubdirectory(Directory(), "reference");
    setup.Save(archive);
    std::vector<DatabaseRows> databases;
    DIR* dir = opendir(archive.c_str());
    for (dirent* entry = readdir(dir); entry != nullptr; entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.size() > 7 && name.compare(name.size() - 7, 7, ".sqlite") == 0) {
        databases.push_back(ReadDatabase(archive, name));
      }
    }
    closedir(dir);
    return databases;
  }();
  return rows;
}

std::int64_t RowCount() {
  std::int64_t count = 0;
  for (const DatabaseRows& database : RoadRows()) {
    for (const TableRows& table : database.tables) count += table.values.size() / table.columns;
  }
  return count;
}

void Road(benchmark::State& state, const std::string& fixture) {
  const Setup& setup = TheSetup();
  const std::int64_t rows = RowCount();
  double whole_seconds = 0;
  double metadata_seconds = 0;
  double first_account_seconds = 0;
  double metadata_end_seconds = 0;
  const auto seconds = [](Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
  };
  for (auto _ : state) {
    setup.UseFixture(fixture);
    const std::string archive = FreshSubdirectory(Directory(), "road");
    const Clock::time_point start = Clock::now();
    const MetadataMarks marks = setup.Save(archive);
    const Clock::time_point end = Clock::now();
    const Clock::time_point exit = setup.AgentExit();
    state.SetIterationTime(seconds(exit, end));
    whole_seconds += seconds(start, end);
    metadata_seconds += seconds(exit, marks.start);
    first_account_seconds += seconds(exit, marks.first_account);
    metadata_end_seconds += seconds(exit, marks.end);
    // The logging stand-in keeps what it is given; the host would not.
    skrivo::TakeLogRecords();
    skrivo::TakeTraceRecords();
  }
  state.counters["whole_save_ms"] = 1000 * whole_seconds / state.iterations();
  // From the agent's exit: the metadata reached, and the first account handed to the storage
  // (the file read and parsed; the storage has had nothing but the session item until then).
  state.counters["to_metadata_ms"] = 1000 * metadata_seconds / state.iterations();
  state.counters["to_first_account_ms"] = 1000 * first_account_seconds / state.iterations();
  // ... and when the calling thread is through with the metadata; the rest is the storage's tail.
  state.counters["to_metadata_end_ms"] = 1000 * metadata_end_seconds / state.iterations();
  state.counters["rows"] = static_cast<double>(rows);
  state.SetItemsProcessed(state.iterations() * rows);
}

void BM_RoadFromPlainFile(benchmark::State& state) { Road(state, TheSetup().files.plain); }
BENCHMARK(BM_RoadFromPlainFile)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_RoadFromGzipFile(benchmark::State& state) { Road(state, TheSetup().files.packed); }
BENCHMARK(BM_RoadFromGzipFile)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void Bind(sqlite3_stmt* insert, int index, const Value& value) {
  switch (value.type) {
    case SQLITE_INTEGER:
      sqlite3_bind_int64(insert, index, value.integer);
      break;
    case SQLITE_FLOAT:
      sqlite3_bind_double(insert, index, value.real);
      break;
    case SQLITE_TEXT:
      sqlite3_bind_text(insert, index, value.bytes.data(), static_cast<int>(value.bytes.size()),
                        SQLITE_STATIC);
      break;
    case SQLITE_BLOB:
      sqlite3_bind_blob(insert, index, value.bytes.data(), static_cast<int>(value.bytes.size()),
                        SQLITE_STATIC);
      break;
    default:
      sqlite3_bind_null(insert, index);
  }
}

// Flushed to the disk, as the mirror's copy into the archive leaves each database.
void SyncFile(const std::string& path) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0 || ::fsync(descriptor) != 0) std::abort();
  ::close(descriptor);
}

void InsertRows(const std::string& directory, const DatabaseRows& database) {
  const std::string path = directory + "/" + database.file;
  sqlite3* db = OpenRawSqlite(path);
  for (const std::string& statement : database.schema) RawExec(db, statement);
  RawExec(db, "BEGIN");
  int pending = 0;
  for (const TableRows& table : database.tables) {
    std::string sql = "INSERT INTO \"" + table.name + "\" VALUES(?";
    for (int c = 1; c < table.columns; ++c) sql += ",?";
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(db, (sql + ")").c_str(), -1, &insert, nullptr) != SQLITE_OK) {
      std::abort();
    }
    for (std::size_t at = 0; at < table.values.size(); at += table.columns) {
      for (int c = 0; c < table.columns; ++c) Bind(insert, c + 1, table.values[at + c]);
      if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
      sqlite3_reset(insert);
      if (++pending == kRowsPerTransaction) {
        RawExec(db, "COMMIT; BEGIN");
        pending = 0;
      }
    }
    sqlite3_finalize(insert);
  }
  RawExec(db, "COMMIT");
  sqlite3_close(db);
  SyncFile(path);
}

void BM_RawRows(benchmark::State& state) {
  const std::vector<DatabaseRows>& databases = RoadRows();
  const std::int64_t rows = RowCount();
  for (auto _ : state) {
    const std::string directory = FreshSubdirectory(Directory(), "raw");
    const Clock::time_point start = Clock::now();
    for (const DatabaseRows& database : databases) InsertRows(directory, database);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.SetItemsProcessed(state.iterations() * rows);
}
// Timed by hand like the road, so that the two rows pair up.
BENCHMARK(BM_RawRows)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // The mount namespace and its tmpfs end with the process.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
      ::mount("tmpfs", "/opt", "tmpfs", 0, "mode=0755") != 0) {
    std::perror("a tmpfs over /opt in a mount namespace of its own (run as root)");
    return 1;
  }
  for (const char* name : {"TARVO_LEGACY_SORN_BACKUP", "TARVO_HOSTLER_DEBUG"}) ::unsetenv(name);
  return bench_main::Run(
      argc, argv,
      {{"BM_RoadFromPlainFile", "BM_RawRows", 2.0}, {"BM_RoadFromGzipFile", "BM_RawRows", 2.0}});
}
