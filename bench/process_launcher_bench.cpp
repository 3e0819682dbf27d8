// The plug-in's process launcher against posix_spawn of the same "/bin/bash -c /bin/true" with its
// output read, under a descriptor limit of 1,048,576 (as root with CAP_SYS_RESOURCE).
// "--touch-gib=N" first touches N GiB in the parent, where fork has to copy the page tables and
// posix_spawn does not.
//
// usage: process_launcher_bench [--touch-gib=N] [benchmark flags]

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "bench/bench_main.h"
#include "plugin/addon/process_launcher.h"

extern char** environ;

namespace {

constexpr rlim_t kDescriptorLimit = 1048576;
constexpr const char* kCommand = "/bin/true";

void BM_Launcher(benchmark::State& state) {
  std::string output;
  for (auto _ : state) {
    if (CreateProcessWaitCollectOut(output, kCommand, true, nullptr) != 0) {
      state.SkipWithError("command failed");
      break;
    }
  }
}
BENCHMARK(BM_Launcher)->Unit(benchmark::kMicrosecond)->UseRealTime();

int SpawnAndCollect(std::string& output) {
  output.clear();
  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char* const argv[] = {const_cast<char*>("/bin/bash"), const_cast<char*>("-c"),
                        const_cast<char*>(kCommand), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, "/bin/bash", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_ends[1]);
  if (spawned != 0) {
    close(pipe_ends[0]);
    return -1;
  }
  char block[4096];
  ssize_t count;
  while ((count = read(pipe_ends[0], block, sizeof(block))) > 0) {
    output.append(block, static_cast<size_t>(count));
  }
  close(pipe_ends[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

void BM_PosixSpawn(benchmark::State& state) {
  std::string output;
  for (auto _ : state) {
    if (SpawnAndCollect(output) != 0) {
      state.SkipWithError("command failed");
      break;
    }
  }
}
BENCHMARK(BM_PosixSpawn)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Memory the parent keeps touched for the whole run.
std::unique_ptr<char[]> TouchMemory(size_t gib) {
  if (gib == 0) return nullptr;
  const size_t bytes = gib << 30;
  std::unique_ptr<char[]> memory(new char[bytes]);
  for (size_t at = 0; at < bytes; at += 4096) memory[at] = 1;
  return memory;
}

}  // namespace

int main(int argc, char** argv) {
  size_t touch_gib = 0;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--touch-gib=", 12) == 0) {
      touch_gib = std::strtoul(argv[i] + 12, nullptr, 10);
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;

  // Raising the hard limit takes CAP_SYS_RESOURCE; without it the run goes on at the hard limit,
  // and the context says so.
  rlimit limit = {kDescriptorLimit, kDescriptorLimit};
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    std::perror("setrlimit(RLIMIT_NOFILE, 1048576)");
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
  }
  const std::unique_ptr<char[]> memory = TouchMemory(touch_gib);
  benchmark::AddCustomContext("descriptor_limit", std::to_string(limit.rlim_cur));
  benchmark::AddCustomContext("touched_gib", std::to_string(touch_gib));

  return bench_main::Run(argc, argv, {{"BM_Launcher", "BM_PosixSpawn"}});
}
