// The backup road inside the freeze window, from the agent's exit to the return of
// `SaveLogicalStructure`: a cPanel snapshot records the metadata of 10,000 accounts (3 databases,
// 5 mailboxes and 3 sites each), from a plain or a gzip file, as an item tree in the ranked storage
// of a directory host archive. A stand-in agent drops the metadata file and notes when it exits.
// Each save runs in a process of its own, as a host that loads the plug-in for each backup runs
// it: "Cold" rows time that process's first save, "Warm" rows its second (a host that keeps the
// plug-in loaded). Rows at 100,000 accounts show whether the save stays linear, with the
// process's peak resident memory.
// Next to it, SQLite's C API inserts the same rows (every row of every database the road left,
// under the same schema) into fresh files in transactions of 1,000 rows, and syncs each file once
// as the road's copy into the host archive does. Rates count those rows. Counters give, from the
// agent's exit, when the snapshot reaches the metadata, when it hands the storage its first
// account (before that the storage has nothing to do) and when it is through with the metadata.
// Targets: cold, at least half the raw rate (ratio <= 2) and under 2 s of the agent's 10 s hold at
// 10,000 accounts; at 100,000 the time per row within 1.25x of that at 10,000 and under 400 MB
// peak. The verdicts at the end take every round into account: "met" only when each round meets.
// `BM_JudgeRoadDatabases` times the judge of a database's soundness over the databases the road
// left, which is part of every save's commit (no target: it states the judge's cost).
// `BM_RoadSavesIntoOneArchive` gives the CPU of saves 31 to 40 into one archive, which
// bench/README.md holds against the same program built on the tree before the whole-file judge
// (target: at most 1.1 times its CPU).
//   backup_road_bench --benchmark_counters_tabular=true
// As root: the snapshot keeps the agent's logs in /opt/Velmora, so /opt is a tmpfs of the
// benchmark's own mount namespace. BACKUP_ROAD_BENCH_WRAP, when set, is a command line the saving
// processes run under (`perf record -g -o /var/tmp/road.perf --`, say).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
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
#include "plugin/items/item_delegates.h"
#include "plugin/places/testing/database_judging.h"
#include "plugin/places/testing/directory_host_archive.h"

extern char** environ;

namespace {

using Clock = std::chrono::system_clock;
using ranked_bench::FreshSubdirectory;

constexpr int kRowsPerTransaction = 1'000;
constexpr int kLargeAccounts = 100'000;
// The targets.
constexpr double kColdSeconds = 2.0;
constexpr double kRawRatio = 2.0;
constexpr double kLinearRatio = 1.25;
constexpr double kLargePeakMegabytes = 400;
constexpr char kSaveFlag[] = "--one-save";
constexpr char kSavesIntoOneFlag[] = "--saves-into-one";
// The saves into one archive that `BM_RoadSavesIntoOneArchive` times: those after the first 30.
constexpr int kEarlierSaves = 30;
constexpr int kTimedSaves = 10;

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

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
struct Places {
  std::string plugin;
  std::string metadata;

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
};

// The user and system CPU of every thread of this process so far.
double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& at) {
    return static_cast<double>(at.tv_sec) + static_cast<double>(at.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// What one saving process reports: the marks of its last save and its peak memory.
struct SaveRun {
  Clock::time_point agent_exit;
  Clock::time_point start;  // the call
  MetadataMarks marks;
  Clock::time_point end;  // the return
  long peak_kilobytes = 0;
};

// The saving process: `saves` saves into fresh archives under `archive_dir`, the report of the
// last one written to `report`. Nothing of the benchmark's parent (its fixtures, the peer's rows)
// is in its memory.
int SavingProcess(const Places& places, const std::string& archive_dir, int saves,
                  const std::string& report, bool into_one) {
  TarvoBackup::HostingEnvironment environment;
  environment.executable_path = [] { return std::u16string(u"/usr/sbin/backupd"); };
  environment.openvz_info = places.plugin + "/veinfo";
  environment.openvz_stats = places.plugin + "/stats";
  environment.module_path = [plugin = places.plugin] { return plugin + "/libtarvo_sorn.so"; };
  environment.metadata_path = Wide(places.metadata);
  // A host writes its logs out; the stand-in keeping them would count a copy of an unpacked
  // metadata file, which the plug-in logs as the unpacking command's output (110 MB at 100,000
  // accounts), in the peak.
  skrivo::SetLogsKept(false);
  SaveRun run;
  std::vector<double> cpu_seconds;
  for (int save = 0; save < saves; ++save) {
    const std::string archive =
        into_one ? archive_dir : FreshSubdirectory(archive_dir, std::to_string(save).c_str());
    const double cpu_before = ProcessCpuSeconds();
    run = SaveRun();
    MarkedCpanelSnapshot snapshot(environment, run.marks);
    session_testing::DirectoryHostArchive host_archive(archive);
    run.start = Clock::now();
    snapshot.SaveLogicalStructure(&host_archive, nullptr);
    run.end = Clock::now();
    run.agent_exit = places.AgentExit();
    // The tracing stand-in keeps what it is given; the host would not.
    skrivo::TakeTraceRecords();
    cpu_seconds.push_back(ProcessCpuSeconds() - cpu_before);
  }
  // The peak of this program's memory: getrusage would also count the parent's, whose memory the
  // spawn shared until the exec.
  long peak_kilobytes = -1;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) peak_kilobytes = std::stol(line.substr(6));
  }
  const auto ticks = [](Clock::time_point at) {
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count());
  };
  std::ofstream(report) << ticks(run.agent_exit) << ' ' << ticks(run.start) << ' '
                        << ticks(run.marks.start) << ' ' << ticks(run.marks.first_account) << ' '
                        << ticks(run.marks.end) << ' ' << ticks(run.end) << ' ' << peak_kilobytes
                        << '\n';
  std::ofstream cpu(report + ".cpu");
  for (double seconds : cpu_seconds) cpu << seconds << '\n';
  return 0;
}

const std::string& Directory() { return ScratchDirectoryWithAppTemp("tarvo_backup_road_bench"); }

// The benchmark's side: fixtures for a number of accounts, and saving processes started on them.
class Setup {
 public:
  explicit Setup(int accounts)
      : dir_(FreshSubdirectory(Directory(), ("accounts_" + std::to_string(accounts)).c_str())),
        files_(bench::WriteCpanelMetadataFiles(dir_, accounts)) {
    mkdir((Directory() + "/temp").c_str(), 0700);
    places_.plugin = FreshSubdirectory(dir_, "plugin");
    places_.metadata = dir_ + "/metadata.json";
    const std::string agent = places_.plugin + "/quill-agent";
    std::ofstream(agent) << "#!/bin/bash\n"
                         << "cp -- \"$(<'" << places_.plugin << "/fixture')\" '" << places_.metadata
                         << "'\n"
                         << "printf '%s' \"$EPOCHREALTIME\" >'" << places_.plugin
                         << "/exit_time'\n";
    chmod(agent.c_str(), 0755);
    // The benchmark keeps no copy of the text.
    std::string().swap(files_.text);
  }

  const bench::CpanelMetadataFiles& files() const { return files_; }

  // A saving process's last save of `fixture`, of `saves`; the archive it left is
  // `<dir>/road/<saves - 1>`.
  SaveRun Run(const std::string& fixture, int saves) const {
    return Run(fixture, saves, FreshSubdirectory(dir_, "road"), nullptr);
  }
  // `saves` saves of `fixture` into the one archive `archive`, each one's CPU seconds into
  // `cpu_seconds`.
  SaveRun RunInto(const std::string& fixture, int saves, const std::string& archive,
                  std::vector<double>& cpu_seconds) const {
    return Run(fixture, saves, archive, &cpu_seconds);
  }

  const std::string& dir() const { return dir_; }

 private:
  SaveRun Run(const std::string& fixture, int saves, const std::string& archives,
              std::vector<double>* cpu_seconds) const {
    std::ofstream(places_.plugin + "/fixture") << fixture;
    std::remove(places_.metadata.c_str());
    const std::string report = dir_ + "/report";
    std::string command = "exec ";
    if (const char* wrap = std::getenv("BACKUP_ROAD_BENCH_WRAP"))
      command += wrap + std::string(" ");
    command += "/proc/" + std::to_string(::getpid()) + "/exe " +
               (cpu_seconds == nullptr ? kSaveFlag : kSavesIntoOneFlag) + " " + places_.plugin +
               " " + places_.metadata + " " + archives + " " + std::to_string(saves) + " " + report;
    const char* const arguments[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    pid_t pid = 0;
    int status = 0;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(arguments),
                    environ) != 0 ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "the saving process failed: %s\n", command.c_str());
      std::abort();
    }
    std::ifstream in(report);
    long long ticks[6] = {};
    SaveRun run;
    for (long long& tick : ticks) in >> tick;
    in >> run.peak_kilobytes;
    if (!in || run.peak_kilobytes < 0) std::abort();
    const auto at = [](long long tick) {
      return Clock::time_point(std::chrono::microseconds(tick));
    };
    run.agent_exit = at(ticks[0]);
    run.start = at(ticks[1]);
    run.marks = {at(ticks[2]), at(ticks[3]), at(ticks[4])};
    run.end = at(ticks[5]);
    if (cpu_seconds != nullptr) {
      std::ifstream cpu(report + ".cpu");
      for (double seconds = 0; cpu >> seconds;) cpu_seconds->push_back(seconds);
      if (cpu_seconds->size() != static_cast<std::size_t>(saves)) std::abort();
    }
    return run;
  }

 public:
  std::string LastArchive(int saves) const { return dir_ + "/road/" + std::to_string(saves - 1); }

 private:
  std::string dir_;
  bench::CpanelMetadataFiles files_;
  Places places_;
};

const Setup& TheSetup(int accounts) {
  static std::map<int, std::unique_ptr<Setup>> setups;
  std::unique_ptr<Setup>& setup = setups[accounts];
  if (!setup) setup = std::make_unique<Setup>(accounts);
  return *setup;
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

std::vector<std::string> DatabaseFiles(const std::string& archive) {
  std::vector<std::string> files;
  DIR* dir = opendir(archive.c_str());
  if (dir == nullptr) std::abort();
  for (dirent* entry = readdir(dir); entry != nullptr; entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() > 7 && name.compare(name.size() - 7, 7, ".sqlite") == 0) files.push_back(name);
  }
  closedir(dir);
  return files;
}

// What the road left in a host archive for 10,000 accounts, read once.
const std::vector<DatabaseRows>& RoadRows() {
  static const std::vector<DatabaseRows> rows = [] {
    const Setup& setup = TheSetup(bench::kCpanelAccounts);
    setup.Run(setup.files().plain, 1);
    const std::string archive = setup.LastArchive(1);
    std::vector<DatabaseRows> databases;
    for (const std::string& file : DatabaseFiles(archive)) {
      databases.push_back(ReadDatabase(archive, file));
    }
    return databases;
  }();
  return rows;
}

std::int64_t RowCount(const std::vector<DatabaseRows>& databases) {
  std::int64_t count = 0;
  for (const DatabaseRows& database : databases) {
    for (const TableRows& table : database.tables) count += table.values.size() / table.columns;
  }
  return count;
}

// The rows of every table of every database in a host archive.
std::int64_t CountRows(const std::string& archive) {
  std::int64_t count = 0;
  for (const std::string& file : DatabaseFiles(archive)) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((archive + "/" + file).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK) {
      std::abort();
    }
    std::vector<std::string> tables;
    sqlite3_stmt* master = nullptr;
    sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table'", -1, &master,
                       nullptr);
    while (sqlite3_step(master) == SQLITE_ROW) {
      tables.push_back(reinterpret_cast<const char*>(sqlite3_column_text(master, 0)));
    }
    sqlite3_finalize(master);
    for (const std::string& table : tables) {
      sqlite3_stmt* select = nullptr;
      sqlite3_prepare_v2(db, ("SELECT count(*) FROM \"" + table + "\"").c_str(), -1, &select,
                         nullptr);
      if (sqlite3_step(select) != SQLITE_ROW) std::abort();
      count += sqlite3_column_int64(select, 0);
      sqlite3_finalize(select);
    }
    sqlite3_close(db);
  }
  return count;
}

// Each round's figures by row, for the verdicts after the table.
struct Round {
  double seconds = 0;
  double rows = 0;
  double peak_megabytes = 0;
};
std::map<std::string, std::vector<Round>>& Rounds() {
  static std::map<std::string, std::vector<Round>> rounds;
  return rounds;
}

enum class Source { kPlain, kGzip };

// One saving process a round; `saves` 1 times its first save (cold), 2 its second (warm).
void Road(benchmark::State& state, const char* row, Source source, int saves) {
  const int accounts = static_cast<int>(state.range(0));
  const Setup& setup = TheSetup(accounts);
  const std::string& fixture =
      source == Source::kPlain ? setup.files().plain : setup.files().packed;
  Round round;
  double metadata_seconds = 0;
  double first_account_seconds = 0;
  double metadata_end_seconds = 0;
  for (auto _ : state) {
    const SaveRun run = setup.Run(fixture, saves);
    round.seconds = Seconds(run.agent_exit, run.end);
    state.SetIterationTime(round.seconds);
    metadata_seconds = Seconds(run.agent_exit, run.marks.start);
    first_account_seconds = Seconds(run.agent_exit, run.marks.first_account);
    metadata_end_seconds = Seconds(run.agent_exit, run.marks.end);
    round.peak_megabytes = static_cast<double>(run.peak_kilobytes) / 1024;
    round.rows = static_cast<double>(CountRows(setup.LastArchive(saves)));
  }
  // From the agent's exit: the metadata reached, and the first account handed to the storage
  // (the file read and checked; the storage has had nothing but the session item until then).
  state.counters["to_metadata_ms"] = 1000 * metadata_seconds;
  state.counters["to_first_account_ms"] = 1000 * first_account_seconds;
  // ... and when the calling thread is through with the metadata; the rest is the storage's tail.
  state.counters["to_metadata_end_ms"] = 1000 * metadata_end_seconds;
  state.counters["rows"] = round.rows;
  state.counters["peak_mb"] = round.peak_megabytes;
  state.SetItemsProcessed(static_cast<std::int64_t>(round.rows));
  Rounds()[row + ("/" + std::to_string(accounts))].push_back(round);
}

void BM_RoadColdPlain(benchmark::State& state) {
  Road(state, "BM_RoadColdPlain", Source::kPlain, 1);
}
void BM_RoadColdGzip(benchmark::State& state) { Road(state, "BM_RoadColdGzip", Source::kGzip, 1); }
void BM_RoadWarmPlain(benchmark::State& state) {
  Road(state, "BM_RoadWarmPlain", Source::kPlain, 2);
}
void BM_RoadWarmGzip(benchmark::State& state) { Road(state, "BM_RoadWarmGzip", Source::kGzip, 2); }
BENCHMARK(BM_RoadColdPlain)
    ->Arg(bench::kCpanelAccounts)
    ->Arg(kLargeAccounts)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(BM_RoadColdGzip)
    ->Arg(bench::kCpanelAccounts)
    ->Arg(kLargeAccounts)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(BM_RoadWarmPlain)
    ->Arg(bench::kCpanelAccounts)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(BM_RoadWarmGzip)
    ->Arg(bench::kCpanelAccounts)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

// The judge of a database's soundness over every database the road left for 10,000 accounts, as a
// save runs it on its shadows before its record (and one into an archive that holds backups, on the
// live databases it builds on too): its share of the cold row's time is its cost.
void BM_JudgeRoadDatabases(benchmark::State& state) {
  const Setup& setup = TheSetup(bench::kCpanelAccounts);
  setup.Run(setup.files().plain, 1);
  const std::string archive = setup.LastArchive(1);
  session_testing::DirectoryHostArchive host(archive);
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const std::string& file : DatabaseFiles(archive)) {
      const std::uint64_t size = std::filesystem::file_size(archive + "/" + file);
      if (session_testing::DatabaseDamage(host, file, size)) std::abort();
      bytes += size;
    }
  }
  state.counters["database_mb"] = static_cast<double>(bytes) / (1 << 20);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_JudgeRoadDatabases)->Unit(benchmark::kMillisecond)->MinTime(2);

// Saves 31 to 40 of 10,000 accounts into one archive, in one process, as a host that saves each
// night into the same archive: their CPU (every thread of the saving process) is the row's figure,
// which `bench/README.md` holds against that of an earlier build. The first 30 saves are made once
// a run; each round saves into a copy of the archive they left.
void BM_RoadSavesIntoOneArchive(benchmark::State& state) {
  const Setup& setup = TheSetup(bench::kCpanelAccounts);
  static const std::string earlier = [&] {
    const std::string archive = FreshSubdirectory(setup.dir(), "thirty");
    std::vector<double> cpu_seconds;
    setup.RunInto(setup.files().plain, kEarlierSaves, archive, cpu_seconds);
    return archive;
  }();
  double cpu = 0;
  double wall = 0;
  for (auto _ : state) {
    const std::string archive = setup.dir() + "/into_one";
    std::filesystem::remove_all(archive);
    std::filesystem::copy(earlier, archive, std::filesystem::copy_options::recursive);
    std::vector<double> cpu_seconds;
    const Clock::time_point start = Clock::now();
    setup.RunInto(setup.files().plain, kTimedSaves, archive, cpu_seconds);
    wall = Seconds(start, Clock::now());
    cpu = 0;
    for (double seconds : cpu_seconds) cpu += seconds;
    state.SetIterationTime(cpu);
  }
  state.counters["cpu_s"] = cpu;
  state.counters["wall_s"] = wall;
  std::uint64_t bytes = 0;
  for (const auto& file : std::filesystem::directory_iterator(setup.dir() + "/into_one")) {
    if (file.path().extension() == ".sqlite") bytes += file.file_size();
  }
  state.counters["database_mb"] = static_cast<double>(bytes) / (1 << 20);
}
BENCHMARK(BM_RoadSavesIntoOneArchive)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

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
  const std::int64_t rows = RowCount(databases);
  Round round;
  for (auto _ : state) {
    const std::string directory = FreshSubdirectory(Directory(), "raw");
    const Clock::time_point start = Clock::now();
    for (const DatabaseRows& database : databases) InsertRows(directory, database);
    round.seconds = Seconds(start, Clock::now());
    state.SetIterationTime(round.seconds);
  }
  round.rows = static_cast<double>(rows);
  state.counters["rows"] = round.rows;
  state.SetItemsProcessed(state.iterations() * rows);
  Rounds()["BM_RawRows"].push_back(round);
}
// Timed by hand like the road, so that the rows pair up.
BENCHMARK(BM_RawRows)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// "met" when every round meets the limit, "MISSED" when none does, else the spread cannot tell.
const char* Verdict(const std::vector<double>& values, double limit) {
  const bool all_meet =
      std::all_of(values.begin(), values.end(), [&](double v) { return v <= limit; });
  const bool none_meets =
      std::none_of(values.begin(), values.end(), [&](double v) { return v <= limit; });
  return all_meet ? "met" : none_meets ? "MISSED" : "unresolved (the rounds straddle it)";
}

void PrintFigure(const std::string& what, std::vector<double> values, const char* unit,
                 double limit) {
  if (values.empty()) return;
  std::sort(values.begin(), values.end());
  std::printf("  %-44s median %8.2f%s (rounds %.2f to %.2f)  target <= %.2f%s: %s\n", what.c_str(),
              values[values.size() / 2], unit, values.front(), values.back(), limit, unit,
              Verdict(values, limit));
}

// Seconds per row of round i of `ours` over round i of `peer`: the rounds of one repetition ran in
// the same interleaved pass.
std::vector<double> RoundRatios(const std::vector<Round>& ours, const std::vector<Round>& peer) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < ours.size() && i < peer.size(); ++i) {
    ratios.push_back((ours[i].seconds / ours[i].rows) / (peer[i].seconds / peer[i].rows));
  }
  return ratios;
}

void PrintVerdicts() {
  const std::map<std::string, std::vector<Round>>& rounds = Rounds();
  const auto of = [&](const std::string& row) {
    const auto found = rounds.find(row);
    return found == rounds.end() ? std::vector<Round>() : found->second;
  };
  const std::string small = "/" + std::to_string(bench::kCpanelAccounts);
  const std::string large = "/" + std::to_string(kLargeAccounts);
  std::printf("\nverdicts, round by round\n");
  for (const char* row :
       {"BM_RoadColdPlain", "BM_RoadColdGzip", "BM_RoadWarmPlain", "BM_RoadWarmGzip"}) {
    const std::vector<Round> ours = of(row + small);
    std::vector<double> seconds;
    for (const Round& round : ours) seconds.push_back(round.seconds);
    PrintFigure(row + small, seconds, " s", kColdSeconds);
    PrintFigure(row + small + " / BM_RawRows", RoundRatios(ours, of("BM_RawRows")), "x", kRawRatio);
  }
  for (const char* row : {"BM_RoadColdPlain", "BM_RoadColdGzip"}) {
    const std::vector<Round> ours = of(row + large);
    PrintFigure(row + large + " / " + row + small, RoundRatios(ours, of(row + small)), "x",
                kLinearRatio);
    std::vector<double> peaks;
    for (const Round& round : ours) peaks.push_back(round.peak_megabytes);
    PrintFigure(row + large + " peak", peaks, " MB", kLargePeakMegabytes);
  }
  std::ifstream load("/proc/loadavg");
  std::string line;
  std::getline(load, line);
  std::printf("load at the end: %s\n", line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // The mount namespace and its tmpfs end with the process.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
      ::mount("tmpfs", "/opt", "tmpfs", 0, "mode=0755") != 0) {
    std::perror("a tmpfs over /opt in a mount namespace of its own (run as root)");
    return 1;
  }
  for (const char* name : {"TARVO_LEGACY_SORN_BACKUP", "TARVO_HOSTLER_DEBUG"}) ::unsetenv(name);
  if (argc == 7 &&
      (std::strcmp(argv[1], kSaveFlag) == 0 || std::strcmp(argv[1], kSavesIntoOneFlag) == 0)) {
    return SavingProcess(Places{argv[2], argv[3]}, argv[4], std::atoi(argv[5]), argv[6],
                         std::strcmp(argv[1], kSavesIntoOneFlag) == 0);
  }
  // The verdicts below judge every round; the ratios of the medians carry no verdict of their own.
  const int status = bench_main::Run(argc, argv,
                                     {{"BM_RoadColdPlain/10000", "BM_RawRows"},
                                      {"BM_RoadColdGzip/10000", "BM_RawRows"},
                                      {"BM_RoadWarmPlain/10000", "BM_RawRows"},
                                      {"BM_RoadWarmGzip/10000", "BM_RawRows"}});
  PrintVerdicts();
  return status;
}
