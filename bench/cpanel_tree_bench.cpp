// The cPanel metadata tree recorded inside the freeze window: 10,000 accounts of 3 databases, 5
// mailboxes and 3 sites each, from a plain and from a gzip metadata file, into item writers that
// keep nothing, next to parsing the same JSON text alone with the same reader (target: within 2x
// of the parse). Milliseconds, as the window is counted in them.
//   cpanel_tree_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <json/json.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "bench/bench_main.h"
#include "bench/null_item_writer.h"
#include "bench/scratch_directory.h"
#include "platform/skrivo/skrivo.h"
#include "plugin/addon/hosting_snapshot.h"
#include "plugin/storage/common/item_writer.h"

namespace {

using namespace AppBackup;
using bench::NullItemWriter;

constexpr int kAccounts = 10000;
constexpr int kDatabases = 3;
constexpr int kMailboxes = 5;
constexpr int kSites = 3;

// The metadata document as the agent writes it, with the members the tree does not read.
std::string MakeMetadata() {
  std::string json = R"({"timestamp": "2026-12-17T10:00:00Z", "cpanel": {"version": "11.110"},)"
                     R"( "dbServers": [], "unmappedDBs": [], "accounts": {)";
  char user[16];
  for (int a = 0; a < kAccounts; ++a) {
    std::snprintf(user, sizeof user, "user%05d", a);
    const std::string u = user;
    json += (a ? ", \"" : "\"") + u + "\": {\"id\": \"" + u + "\", \"name\": \"" + u +
            "\", \"owner\": \"root\", \"gid\": " + std::to_string(1000 + a) +
            ", \"homeDir\": \"/home/" + u + "\", \"domain\": \"" + u +
            ".example\", \"subDomains\": [], \"addonDomains\": [], \"filters\": [], \"dbs\": [";
    for (int d = 0; d < kDatabases; ++d) {
      json += (d ? ", " : "") + std::string("{\"name\": \"") + u + "_db" + std::to_string(d) +
              "\", \"type\": \"mysql\"}";
    }
    json += "], \"emails\": [";
    for (int m = 0; m < kMailboxes; ++m) {
      const std::string box = "box" + std::to_string(m);
      json += (m ? ", " : "") + std::string("{\"email\": \"") + box + "@" + u +
              ".example\", \"login\": \"" + box + "\", \"quota\": 1024}";
    }
    json += "], \"domainsData\": {";
    for (int s = 0; s < kSites; ++s) {
      const std::string site = (s ? "site" + std::to_string(s) + "." : "") + u + ".example";
      json += (s ? ", \"" : "\"") + site + "\": {\"type\": \"" + (s ? "sub" : "main") +
              "\", \"owner\": \"" + u + "\", \"user\": \"" + u + "\", \"documentroot\": \"/home/" +
              u + "/public_html\"}";
    }
    json += "}}";
  }
  return json + "}}";
}

struct Files {
  std::string text;
  std::string plain;
  std::string packed;
};

const Files& MetadataFiles() {
  static const Files files = [] {
    Files made;
    const std::string& dir = ScratchDirectory("cpanel_tree_bench");
    made.text = MakeMetadata();
    made.plain = dir + "/plain.json";
    std::ofstream(made.plain, std::ios::binary) << made.text;
    std::ofstream(dir + "/metadata.json", std::ios::binary) << made.text;
    made.packed = dir + "/packed.json";
    const std::string pack = "tar -czf " + made.packed + " -C " + dir + " metadata.json";
    if (std::system(pack.c_str()) != 0) std::abort();
    return made;
  }();
  return files;
}

void WriteTree(benchmark::State& state, const std::string& path) {
  TarvoBackup::HostingEnvironment environment;
  environment.metadata_path = std::u16string(path.begin(), path.end());
  TarvoBackup::SornCPanelSnapshotAddon snapshot({}, environment);
  for (auto _ : state) {
    std::shared_ptr<ItemWriter> session = std::make_shared<NullItemWriter>();
    snapshot.WriteMetadata(session);
    // The logging stand-in keeps what it is given; the host would not.
    state.PauseTiming();
    skrivo::TakeLogRecords();
    skrivo::TakeTraceRecords();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kAccounts);
}

void BM_TreeFromPlainFile(benchmark::State& state) { WriteTree(state, MetadataFiles().plain); }
BENCHMARK(BM_TreeFromPlainFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TreeFromGzipFile(benchmark::State& state) { WriteTree(state, MetadataFiles().packed); }
BENCHMARK(BM_TreeFromGzipFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParseOnly(benchmark::State& state) {
  const std::string& text = MetadataFiles().text;
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  for (auto _ : state) {
    Json::Value root;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, nullptr)) std::abort();
    benchmark::DoNotOptimize(root);
  }
  state.SetItemsProcessed(state.iterations() * kAccounts);
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

TARVO_BENCHMARK_MAIN({"BM_TreeFromPlainFile", "BM_ParseOnly", 2.0},
                     {"BM_TreeFromGzipFile", "BM_ParseOnly", 2.0});
