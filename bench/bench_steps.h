#pragma once
// Steps the server benchmarks share: a failure ends the run with its message, a shell step, the
// wall time of a step, the median of interleaved rounds and the machine's load beside a figure.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "agents/base/error.h"
#include "agents/exec/run.h"

namespace bench {

// Ends the benchmark with "<what>: <message>" when `err` is set.
inline void Check(const agent::base::Error& err, const std::string& what) {
  if (err) {
    fmt::print(stderr, "{}: {}\n", what, err.Message());
    std::exit(1);
  }
}

// Runs `script` under bash with errexit, nounset and pipefail; a failure ends the benchmark.
inline void Shell(const std::string& script) {
  auto done = agent::exec::RunCommand("bash", {"-c", "set -euo pipefail; " + script});
  Check(done ? agent::base::Error() : done.error(), script);
}

// Seconds `step` takes.
inline double Time(const std::function<void()>& step) {
  const auto begin = std::chrono::steady_clock::now();
  step();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

// The middle of `times` (the upper one of an even count): on a shared machine one slow round
// moves it less than the mean, and one lucky round less than the fastest.
inline double Median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times.empty() ? 0 : times[times.size() / 2];
}

// The lower and upper quartiles of `times`, taken as Median takes the middle.
inline std::pair<double, double> Quartiles(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  if (times.empty()) return {0, 0};
  return {times[times.size() / 4], times[times.size() * 3 / 4]};
}

// The one-minute load average, to be reported beside the figures it may have moved.
inline std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one.empty() ? "?" : one;
}

}  // namespace bench
