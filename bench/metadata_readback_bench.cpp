// Reading a 50 MB metadata document back: from its gzip-compressed tar archive through the
// in-memory pipe, next to decoding the same document from a plain file and to the floor of
// `tar -xzOf ARCHIVE metadata.json | cat`. Each benchmark also reports the peak resident memory
// of one read in a child process of its own (peak_rss_MB).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "agents/core/metadata/metadata_archive.h"
#include "agents/restoreenv/metadata_readback.h"
#include "bench/bench_main.h"

namespace {

using agent::base::Error;

constexpr std::size_t kDocumentBytes = 50u << 20;

struct Fixture {
  std::string dir;
  std::string archive;
  std::string plain;

  Fixture() {
    char tmpl[] = "/tmp/readback-bench.XXXXXX";
    dir = ::mkdtemp(tmpl);
    archive = dir + "/metadata.tar.gz";
    plain = dir + "/metadata.json";
    // Accounts shaped like a panel's: names, paths, numbers and nested lists.
    nlohmann::json accounts = nlohmann::json::object();
    std::size_t approx = 0;
    for (int i = 0; approx < kDocumentBytes; ++i) {
      const std::string user = "user" + std::to_string(i);
      nlohmann::json a = {{"user", user},
                          {"home", "/home/" + user},
                          {"domains", {user + ".example.com", "www." + user + ".example.com"}},
                          {"databases", {user + "_wp", user + "_shop"}},
                          {"quota", 1048576 + i},
                          {"suspended", i % 7 == 0},
                          {"mail", {{"boxes", {"info@" + user + ".example", "admin"}}}}};
      approx += a.dump().size();
      accounts[user] = std::move(a);
    }
    const std::string text = nlohmann::json{{"accounts", std::move(accounts)}}.dump();
    agent::base::OsFileSystem fs;
    (void)agent::base::WriteFile(fs, plain, text, 0600);
    auto writer = agent::core::OpenAndWriteMetadata(
        fs, archive, [&] { return agent::base::Result<std::string>(text); });
    if (writer) (void)(*writer)->Close();
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
};

Fixture& TheFixture() {
  static Fixture f;
  return f;
}

Error ReadBack(const std::string& path) {
  agent::base::OsFileSystem fs;
  std::size_t members = 0;
  return agent::restoreenv::LoadMetaFileFromArchive(fs, "metadata.json", path,
                                                    [&](const nlohmann::json& doc) {
                                                      members = doc["accounts"].size();
                                                      benchmark::DoNotOptimize(members);
                                                      return Error();
                                                    });
}

int TarToCat(const std::string& archive) {
  const std::string cmd = "tar -xzOf '" + archive + "' metadata.json | cat > /dev/null";
  return std::system(cmd.c_str());
}

// Runs `fn` once in a child and returns the child's peak resident set in MiB.
double ChildPeakMiB(const std::function<void()>& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    fn();
    ::_exit(0);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void Report(benchmark::State& state, const std::function<void()>& once) {
  state.counters["peak_rss_MB"] = ChildPeakMiB(once);
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations()) *
      static_cast<std::int64_t>(std::filesystem::file_size(TheFixture().plain)));
}

void BM_ReadBackFromArchive(benchmark::State& state) {
  const std::string path = TheFixture().archive;
  for (auto _ : state) {
    if (Error err = ReadBack(path)) state.SkipWithError(err.Message().c_str());
  }
  Report(state, [&] { (void)ReadBack(path); });
}

void BM_DecodePlainFile(benchmark::State& state) {
  const std::string path = TheFixture().plain;
  for (auto _ : state) {
    if (Error err = ReadBack(path)) state.SkipWithError(err.Message().c_str());
  }
  Report(state, [&] { (void)ReadBack(path); });
}

void BM_TarGunzipToCat(benchmark::State& state) {
  const std::string path = TheFixture().archive;
  for (auto _ : state) {
    if (TarToCat(path) != 0) state.SkipWithError("tar | cat failed");
  }
  Report(state, [&] { (void)TarToCat(path); });
}

BENCHMARK(BM_ReadBackFromArchive)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodePlainFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TarGunzipToCat)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

TARVO_BENCHMARK_MAIN({"BM_ReadBackFromArchive", "BM_TarGunzipToCat"});
