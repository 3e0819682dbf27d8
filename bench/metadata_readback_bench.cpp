// Reading a 50 MB metadata document back from its gzip-compressed tar archive, in two pairs that
// do the same work on both sides:
//
//   extract  the member through our archive reader into a sink that drops it, next to
//            `tar -xzOf ARCHIVE metadata.json | cat > /dev/null`
//   decode   the member through the in-memory pipe into the JSON parser (the restore's read),
//            next to `tar -xzOf ARCHIVE metadata.json` piped into the same parser
//
// plus the parser alone on a plain file, the floor of both decode rows: building the document
// (a node and its allocations per value) is nearly all of a decode's time. Each row also reports
// the peak memory of one run in a fresh process (peak_rss_MB): its own peak plus that of the
// largest process it waited for (tar, cat).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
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

// Drops what it is given, as `cat > /dev/null` does, counting it.
class NullWriter final : public agent::exec::Writer {
 public:
  agent::base::Result<std::size_t> Write(std::string_view data) override {
    bytes += data.size();
    return data.size();
  }
  std::uintmax_t bytes = 0;
};

// The member's size.
agent::base::Result<std::uintmax_t> Extract(const std::string& path) {
  agent::base::OsFileSystem fs;
  auto file = fs.Open(path);
  if (!file) return file.error();
  agent::exec::FileStream source(**file);
  NullWriter sink;
  Error err = agent::core::ReadFileFromArchive(source, "metadata.json", sink);
  if (Error close_err = (*file)->Close(); !err) err = close_err;
  if (err) return err;
  return sink.bytes;
}

int TarToCat(const std::string& archive) {
  const std::string cmd = "tar -xzOf '" + archive + "' metadata.json | cat > /dev/null";
  return std::system(cmd.c_str());
}

// The parser's side of a pipe from tar.
class PipeReader final : public agent::exec::Reader {
 public:
  explicit PipeReader(std::FILE* pipe) : pipe_(pipe) {}
  agent::base::Result<std::size_t> Read(std::span<char> buf) override {
    const std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe_);
    if (n == 0 && std::ferror(pipe_)) return agent::base::NewError("pipe read failed");
    return n;
  }

 private:
  std::FILE* pipe_;
};

Error TarToParser(const std::string& archive) {
  const std::string cmd = "tar -xzOf '" + archive + "' metadata.json";
  std::FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return agent::base::NewError("popen failed");
  PipeReader reader(pipe);
  std::size_t members = 0;
  Error err = agent::restoreenv::DecodeJsonStream(reader, [&](const nlohmann::json& doc) {
    members = doc["accounts"].size();
    benchmark::DoNotOptimize(members);
    return Error();
  });
  if (::pclose(pipe) != 0 && !err) err = agent::base::NewError("tar failed");
  return err;
}

// What one run of each row does, by name, for a fresh process to run once (ChildPeakMiB).
const std::map<std::string, std::function<bool(const std::string&)>>& Runs() {
  static const std::map<std::string, std::function<bool(const std::string&)>> runs = {
      {"extract", [](const std::string& p) { return Extract(p).ok(); }},
      {"tar-cat", [](const std::string& p) { return TarToCat(p) == 0; }},
      {"read-back", [](const std::string& p) { return !ReadBack(p); }},
      {"tar-parser", [](const std::string& p) { return !TarToParser(p); }},
  };
  return runs;
}

// Runs `run` on `path` once in a fresh process of this program (a forked one would count the
// pages it shares with this one); the peak it reports, in MiB.
double ChildPeakMiB(const std::string& run, const std::string& path) {
  int report[2];
  if (::pipe(report) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    ::dup2(report[1], STDOUT_FILENO);
    ::execl("/proc/self/exe", "metadata_readback_bench", "--peak-of", run.c_str(), path.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(report[1]);
  std::string out;
  char buf[64];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(report[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || out.empty()) return -1;
  return std::stod(out) / 1024.0;
}

// The fresh process's side: runs once, prints its own peak plus the largest waited-for process's
// in KiB. Its own is read from its memory map's high-water mark: the usage a parent gets on wait
// also counts the pages this process held, shared, before it ran this program.
int PeakOf(const std::string& run, const std::string& path) {
  const auto found = Runs().find(run);
  if (found == Runs().end() || !found->second(path)) return 1;
  long own = -1;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) own = std::stol(line.substr(6));
  }
  struct rusage children {};
  ::getrusage(RUSAGE_CHILDREN, &children);
  if (own < 0) return 1;
  std::printf("%ld\n", own + children.ru_maxrss);
  return 0;
}

void Report(benchmark::State& state, const std::string& run, const std::string& path) {
  state.counters["peak_rss_MB"] = ChildPeakMiB(run, path);
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations()) *
      static_cast<std::int64_t>(std::filesystem::file_size(TheFixture().plain)));
}

void BM_ExtractFromArchive(benchmark::State& state) {
  const std::string path = TheFixture().archive;
  const std::uintmax_t size = std::filesystem::file_size(TheFixture().plain);
  for (auto _ : state) {
    auto bytes = Extract(path);
    if (!bytes) state.SkipWithError(bytes.error().Message().c_str());
    if (bytes && *bytes != size) state.SkipWithError("the member came out short");
  }
  Report(state, "extract", path);
}

void BM_TarGunzipToCat(benchmark::State& state) {
  const std::string path = TheFixture().archive;
  for (auto _ : state) {
    if (TarToCat(path) != 0) state.SkipWithError("tar | cat failed");
  }
  Report(state, "tar-cat", path);
}

void BM_ReadBackFromArchive(benchmark::State& state) {
  const std::string path = TheFixture().archive;
  for (auto _ : state) {
    if (Error err = ReadBack(path)) state.SkipWithError(err.Message().c_str());
  }
  Report(state, "read-back", path);
}

void BM_TarGunzipToParser(benchmark::State& state) {
  const std::string path = TheFixture().archive;
  for (auto _ : state) {
    if (Error err = TarToParser(path)) state.SkipWithError(err.Message().c_str());
  }
  Report(state, "tar-parser", path);
}

void BM_DecodePlainFile(benchmark::State& state) {
  const std::string path = TheFixture().plain;
  for (auto _ : state) {
    if (Error err = ReadBack(path)) state.SkipWithError(err.Message().c_str());
  }
  Report(state, "read-back", path);
}

BENCHMARK(BM_ExtractFromArchive)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TarGunzipToCat)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadBackFromArchive)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TarGunzipToParser)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodePlainFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--peak-of") return PeakOf(argv[2], argv[3]);
  return bench_main::Run(argc, argv,
                         {{"BM_ExtractFromArchive", "BM_TarGunzipToCat"},
                          {"BM_ReadBackFromArchive", "BM_TarGunzipToParser"},
                          {"BM_ReadBackFromArchive", "BM_DecodePlainFile"}});
}
