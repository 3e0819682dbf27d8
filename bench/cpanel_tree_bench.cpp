// The cPanel metadata tree recorded inside the freeze window: 10,000 accounts of 3 databases, 5
// mailboxes and 3 sites each, from a plain and from a gzip metadata file, into item writers that
// keep nothing, next to parsing the same JSON text alone with the same reader (target: within 2x
// of the parse); and one account holding a 6.4 MB value of escapes, next to the reader's parse of
// it (within 4x: the outline has the reader judge the string once, the account is parsed once
// more). Milliseconds, as the window is counted in them.
//   cpanel_tree_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <json/json.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/bench_main.h"
#include "bench/cpanel_metadata.h"
#include "bench/null_item_writer.h"
#include "bench/scratch_directory.h"
#include "platform/skrivo/skrivo.h"
#include "plugin/addon/hosting_snapshot.h"
#include "plugin/items/item_writer.h"

namespace {

using namespace AppBackup;
using bench::NullItemWriter;

const bench::CpanelMetadataFiles& MetadataFiles() {
  static const bench::CpanelMetadataFiles files =
      bench::WriteCpanelMetadataFiles(ScratchDirectory("cpanel_tree_bench"));
  return files;
}

void WriteTree(benchmark::State& state, const std::string& path,
               std::int64_t accounts = bench::kCpanelAccounts) {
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
  state.SetItemsProcessed(state.iterations() * accounts);
}

void BM_TreeFromPlainFile(benchmark::State& state) { WriteTree(state, MetadataFiles().plain); }
BENCHMARK(BM_TreeFromPlainFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TreeFromGzipFile(benchmark::State& state) { WriteTree(state, MetadataFiles().packed); }
BENCHMARK(BM_TreeFromGzipFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// The JSON reader alone over `text`, as the tree's writing reads it.
void ParseEveryIteration(benchmark::State& state, const std::string& text) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  for (auto _ : state) {
    Json::Value root;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, nullptr)) std::abort();
    benchmark::DoNotOptimize(root);
  }
}

void BM_ParseOnly(benchmark::State& state) {
  ParseEveryIteration(state, MetadataFiles().text);
  state.SetItemsProcessed(state.iterations() * bench::kCpanelAccounts);
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// One account whose value is 6.4 MB of "\\n" escapes: the outline crosses a string's escapes in one
// pass, so the tree stays a small multiple of the reader's own parse.
constexpr std::size_t kEscapedValueBytes = 6400000;

struct EscapedDocument {
  std::string text;
  std::string path;
};

const EscapedDocument& EscapedValueDocument() {
  static const EscapedDocument document = [] {
    EscapedDocument made;
    made.text = R"({"accounts": [{"id": "a", "homeDir": "/home/a", "note": ")";
    for (std::size_t i = 0; i < kEscapedValueBytes / 2; ++i) made.text += "\\n";
    made.text += R"("}]})";
    made.path = ScratchDirectory("cpanel_tree_bench") + "/escaped.json";
    std::FILE* file = std::fopen(made.path.c_str(), "wb");
    if (file == nullptr ||
        std::fwrite(made.text.data(), 1, made.text.size(), file) != made.text.size() ||
        std::fclose(file) != 0) {
      std::abort();
    }
    return made;
  }();
  return document;
}

void BM_TreeOfOneEscapedValue(benchmark::State& state) {
  WriteTree(state, EscapedValueDocument().path, 1);
  state.SetBytesProcessed(state.iterations() * EscapedValueDocument().text.size());
}
BENCHMARK(BM_TreeOfOneEscapedValue)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParseEscapedValue(benchmark::State& state) {
  const std::string& text = EscapedValueDocument().text;
  ParseEveryIteration(state, text);
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_ParseEscapedValue)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

TARVO_BENCHMARK_MAIN({"BM_TreeFromPlainFile", "BM_ParseOnly", 2.0},
                     {"BM_TreeFromGzipFile", "BM_ParseOnly", 2.0},
                     {"BM_TreeOfOneEscapedValue", "BM_ParseEscapedValue", 4.0});
