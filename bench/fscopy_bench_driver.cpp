// Runs one file-tree sync, for the comparison script (bench/fscopy_compare.sh) when quill-agent
// is not built: fscopy_bench_driver SOURCE DESTINATION.

#include <sys/resource.h>

#include <cstdio>

#include "agents/base/context.h"
#include "agents/base/file_system.h"
#include "agents/base/log.h"
#include "agents/fscopy/sync.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SOURCE DESTINATION\n", argv[0]);
    return 2;
  }
  // As the agents do at start: the descriptor budget counts against the hard limit.
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  agent::base::OsFileSystem fs;
  agent::fscopy::Parameters params;
  params.Source = argv[1];
  params.Destination = argv[2];
  if (agent::base::Error err =
          agent::fscopy::Sync(agent::base::Context::Background(), fs, params)) {
    agent::base::LogError("{}", err.Message());
    return 1;
  }
  return 0;
}
