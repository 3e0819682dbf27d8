#pragma once
// Steps the server benchmarks share: a failure ends the run with its message, a shell step, and
// the wall time of a step.

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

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

}  // namespace bench
