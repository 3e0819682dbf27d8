// The main of the Google Benchmark programs here: unless the command line says otherwise, three
// repetitions run in random interleaving and the table shows their aggregates; after it comes,
// for each declared pair, the ratio ours ÷ peer of the medians (below 1: ours is faster), per byte
// when both rows count bytes, per item when both count items, else per iteration. A pair names
// two benchmarks by prefix; rows pair up when the rest of their names (arguments, threads) match.
// Rows that count "output_bytes" also show the ratio of their output sizes. Beside each ratio
// stands its spread, the lowest and highest ratio of the rounds; a target is met only when every
// round meets it.
//
//   TARVO_BENCHMARK_MAIN({"BM_Ours", "BM_Peer"}, {"BM_OursSmall", "BM_OursBulk", 2.0});
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace bench_main {

struct Pair {
  const char* ours;
  const char* peer;
  double target = 0;  // the largest ratio that meets the target; 0: none set
};

// Keeps each row's median (or its last run when there are no repetitions) for the ratios.
class MedianKeeper : public benchmark::ConsoleReporter {
 public:
  explicit MedianKeeper(OutputOptions options) : ConsoleReporter(options) {}

  struct Figures {
    double seconds = 0;  // real time per iteration
    double bytes_per_second = 0;
    double items_per_second = 0;
    double output_bytes = 0;
  };
  struct Row : Figures {
    std::vector<Figures> repetitions;  // each repetition's own, in the order they ran
  };

  // The table shows the aggregates alone when there are any; the repetitions are kept for the
  // spread of the ratios.
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;
    for (const Run& run : runs) {
      const bool aggregate = run.run_type == Run::RT_Aggregate;
      const bool median = aggregate && run.aggregate_name == "median";
      const std::string name = run.run_name.str();
      if (aggregate || run.repetitions <= 1) shown.push_back(run);
      if (aggregate && !median) continue;
      Row& row = rows_[name];
      if (!aggregate) row.repetitions.push_back(FiguresOf(run));
      if (median || medians_.count(name) == 0) static_cast<Figures&>(row) = FiguresOf(run);
      if (median) medians_.insert(name);
    }
    ConsoleReporter::ReportRuns(shown);
  }

  const std::map<std::string, Row>& rows() const { return rows_; }

 private:
  static Figures FiguresOf(const Run& run) {
    return {run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit),
            CounterOf(run, "bytes_per_second"), CounterOf(run, "items_per_second"),
            CounterOf(run, "output_bytes")};
  }
  static double CounterOf(const Run& run, const char* name) {
    const auto found = run.counters.find(name);
    return found == run.counters.end() ? 0 : found->second.value;
  }

  std::map<std::string, Row> rows_;
  std::set<std::string> medians_;
};

// A row's name without a fixed iteration count, which one side of a pair may set alone.
inline std::string WithoutIterations(std::string name) {
  const size_t at = name.find("/iterations:");
  if (at == std::string::npos) return name;
  const size_t end = name.find('/', at + 1);
  return name.erase(at, end == std::string::npos ? std::string::npos : end - at);
}

inline double Ratio(const MedianKeeper::Figures& ours, const MedianKeeper::Figures& peer) {
  if (ours.bytes_per_second > 0 && peer.bytes_per_second > 0) {
    return peer.bytes_per_second / ours.bytes_per_second;
  }
  if (ours.items_per_second > 0 && peer.items_per_second > 0) {
    return peer.items_per_second / ours.items_per_second;
  }
  return ours.seconds / peer.seconds;
}

// The lowest and highest ratio of the repetitions, the n-th of each side with the n-th of the
// other. Random interleaving shuffles all repetitions together, so a pair did not always run
// side by side: the spread is wider than the noise between neighbours, never narrower.
struct Spread {
  double low = 0;
  double high = 0;
  std::size_t rounds = 0;
};

inline Spread SpreadOf(const MedianKeeper::Row& ours, const MedianKeeper::Row& peer) {
  Spread spread;
  spread.rounds = std::min(ours.repetitions.size(), peer.repetitions.size());
  for (std::size_t i = 0; i < spread.rounds; ++i) {
    const double ratio = Ratio(ours.repetitions[i], peer.repetitions[i]);
    spread.low = i == 0 ? ratio : std::min(spread.low, ratio);
    spread.high = i == 0 ? ratio : std::max(spread.high, ratio);
  }
  return spread;
}

// "met" only when every round meets the target: a median that meets it while some rounds miss
// says the rounds' spread cannot tell, and so does a single round.
inline const char* Verdict(double ratio, const Spread& spread, double target) {
  if (ratio > target) return "MISSED";
  if (spread.rounds >= 3 && spread.high <= target) return "met";
  return spread.rounds >= 3 ? "unresolved: the rounds fall on both sides"
                            : "unresolved: fewer than 3 rounds";
}

inline void PrintRatios(const MedianKeeper& keeper, const std::vector<Pair>& pairs) {
  if (pairs.empty()) return;
  std::printf("\nours / peer (medians; below 1: ours is faster)\n");
  for (const Pair& pair : pairs) {
    const std::string ours_prefix = pair.ours;
    const std::string peer_prefix = pair.peer;
    for (const auto& [name, ours] : keeper.rows()) {
      if (name.compare(0, ours_prefix.size(), ours_prefix) != 0) continue;
      const std::string rest = WithoutIterations(name.substr(ours_prefix.size()));
      for (const auto& [peer_name, peer] : keeper.rows()) {
        if (peer_name.compare(0, peer_prefix.size(), peer_prefix) != 0 ||
            WithoutIterations(peer_name.substr(peer_prefix.size())) != rest) {
          continue;
        }
        const double ratio = Ratio(ours, peer);
        std::printf("  %-48s / %-40s %6.2f", name.c_str(), peer_name.c_str(), ratio);
        const Spread spread = SpreadOf(ours, peer);
        if (spread.rounds > 1) std::printf("  (%.2f-%.2f)", spread.low, spread.high);
        if (ours.output_bytes > 0 && peer.output_bytes > 0) {
          std::printf("  size %.2f", ours.output_bytes / peer.output_bytes);
        }
        if (pair.target > 0) {
          std::printf("  target <= %.2f: %s", pair.target, Verdict(ratio, spread, pair.target));
        }
        std::printf("\n");
      }
    }
  }
}

inline int Run(int argc, char** argv, const std::vector<Pair>& pairs) {
  // Defaults first, so the same flags given on the command line win.
  std::vector<char*> arguments = {argv[0]};
  static char kRepetitions[] = "--benchmark_repetitions=3";
  static char kInterleaving[] = "--benchmark_enable_random_interleaving=true";
  for (char* flag : {kRepetitions, kInterleaving}) arguments.push_back(flag);
  for (int i = 1; i < argc; ++i) arguments.push_back(argv[i]);
  // The library keeps its own display options private: colour on a terminal unless turned off,
  // counters in columns when asked, as it does.
  int options = isatty(STDOUT_FILENO) ? MedianKeeper::OO_Color : MedianKeeper::OO_None;
  for (const char* given : arguments) {
    const std::string argument = given;
    if (argument == "--benchmark_color=false") options &= ~MedianKeeper::OO_Color;
    if (argument == "--benchmark_counters_tabular=true") options |= MedianKeeper::OO_Tabular;
  }
  int count = static_cast<int>(arguments.size());
  arguments.push_back(nullptr);
  benchmark::Initialize(&count, arguments.data());
  if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 1;
  MedianKeeper keeper(static_cast<MedianKeeper::OutputOptions>(options));
  benchmark::RunSpecifiedBenchmarks(&keeper);
  PrintRatios(keeper, pairs);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench_main

#define TARVO_BENCHMARK_MAIN(...) \
  int main(int argc, char** argv) { return bench_main::Run(argc, argv, {__VA_ARGS__}); }
