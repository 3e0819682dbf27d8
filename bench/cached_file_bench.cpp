// Random 4 KiB reads through cached files that share one session cache (262144-byte blocks, a limit
// of 32) over one 64 MiB file, on 1 to 8 threads, each thread with its own cached file and source.
// Hit-heavy: each thread reads inside its share of the cache, warmed first. Miss-heavy: reads
// anywhere in the file, so about one in eight finds its block; a miss reads its whole block, 64
// times the 4 KiB asked, which no cache of this block size avoids: those rows cost several times
// pread. Misses only: every read finds its block gone, on 1, 2, 4, 6 and 8 threads. Baselines:
// pread on the page-cached file (of the 4 KiB asked; for misses, of the whole block, into one
// buffer, into as many as the cache keeps blocks, or into the cache's own block memory in turn,
// shared or each thread's own), and a bare std::map + std::list LRU of the same shape filled by
// pread.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_data_file.h"
#include "bench/bench_main.h"
#include "plugin/file/cache/block_cache.h"
#include "plugin/file/cache/cached_ri_file.h"
#include "plugin/file/local/posix_dir.h"

namespace {

constexpr uint64_t kFileBytes = uint64_t{64} << 20;
constexpr uint32_t kReadBytes = 4096;
constexpr uint32_t kBlockBytes = 262144;
constexpr uint32_t kBlockLimit = 32;
constexpr size_t kOffsets = 8192;

const std::string& DataDirectory() {
  static const std::string directory = [] {
    std::vector<char> pattern(4099);  // not a divisor of the block length
    std::mt19937 random(7);
    for (char& c : pattern) c = static_cast<char>(random());
    return WriteBenchDataFile("tarvo_cache_bench", kFileBytes, pattern);
  }();
  return directory;
}

std::string DataPath() { return DataDirectory() + "/data"; }

// The bytes a thread may read from: its share of the cache when hit-heavy, the file otherwise.
struct Range {
  uint64_t begin;
  uint64_t length;
};

Range ReadRange(const benchmark::State& state, bool hits) {
  if (!hits) return {0, kFileBytes};
  const uint64_t share = uint64_t{kBlockLimit / state.threads()} * kBlockBytes;
  return {share * state.thread_index(), share};
}

std::vector<uint64_t> RandomOffsets(const benchmark::State& state, Range range) {
  std::mt19937_64 random(1234 + state.thread_index());
  std::vector<uint64_t> offsets(kOffsets);
  for (uint64_t& offset : offsets) {
    offset = range.begin + random() % (range.length / kReadBytes) * kReadBytes;
  }
  return offsets;
}

void Finish(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kReadBytes);
}

std::shared_ptr<AppBackup::BlockCache> g_cache;

void MakeCache(const benchmark::State&) {
  DataDirectory();
  g_cache = AppBackup::CreateLruBlockCache(kBlockBytes, kBlockLimit);
}
void DropCache(const benchmark::State&) { g_cache.reset(); }

void CachedFileReads(benchmark::State& state) {
  const bool hits = state.range(0) != 0;
  posix_dir directory(DataDirectory());
  std::shared_ptr<ri_file> source(directory.OpenI(u"data", true));
  std::unique_ptr<ri_file> cached = CreateCachedRiFile(source, g_cache);
  const Range range = ReadRange(state, hits);
  const std::vector<uint64_t> offsets = RandomOffsets(state, range);
  std::vector<char> buffer(kReadBytes);
  uint32_t done = 0;
  if (hits) {
    for (uint64_t at = range.begin; at < range.begin + range.length; at += kBlockBytes) {
      cached->Seek(at);
      cached->Read(buffer.data(), kReadBytes, &done);
    }
  }
  size_t next = 0;
  for (auto _ : state) {
    cached->Seek(offsets[next++ % kOffsets]);
    cached->Read(buffer.data(), kReadBytes, &done);
    if (done != kReadBytes || cached->HasError()) state.SkipWithError("short read");
    benchmark::DoNotOptimize(buffer.data());
  }
  Finish(state);
}
BENCHMARK(CachedFileReads)
    ->ArgName("hits")
    ->Arg(1)
    ->Arg(0)
    ->ThreadRange(1, 8)
    ->UseRealTime()
    ->Setup(MakeCache)
    ->Teardown(DropCache);

void PreadReads(benchmark::State& state) {
  const bool hits = state.range(0) != 0;
  const int descriptor = open(DataPath().c_str(), O_RDONLY);
  const std::vector<uint64_t> offsets = RandomOffsets(state, ReadRange(state, hits));
  std::vector<char> buffer(kReadBytes);
  size_t next = 0;
  for (auto _ : state) {
    const ssize_t read = pread(descriptor, buffer.data(), kReadBytes,
                               static_cast<off_t>(offsets[next++ % kOffsets]));
    if (read != kReadBytes) state.SkipWithError("short read");
    benchmark::DoNotOptimize(buffer.data());
  }
  close(descriptor);
  Finish(state);
}
BENCHMARK(PreadReads)->ArgName("hits")->Arg(1)->Arg(0)->ThreadRange(1, 8)->UseRealTime();

// Each thread visits every block of the file once per lap, in an order of its own, 4 KiB at a
// random place in each: between two visits of a block all the others were read, far more than the
// cache holds, so every read misses.
std::vector<uint64_t> MissOffsets(const benchmark::State& state) {
  constexpr uint32_t kBlocks = static_cast<uint32_t>(kFileBytes / kBlockBytes);
  std::mt19937_64 random(4321 + state.thread_index());
  std::vector<uint64_t> blocks(kBlocks);
  for (uint32_t i = 0; i < kBlocks; ++i) blocks[i] = i;
  std::shuffle(blocks.begin(), blocks.end(), random);
  std::vector<uint64_t> offsets;
  for (const uint64_t block : blocks) {
    offsets.push_back(block * kBlockBytes + random() % (kBlockBytes / kReadBytes) * kReadBytes);
  }
  return offsets;
}

// The misses' thread counts.
void MissThreads(benchmark::internal::Benchmark* rows) {
  for (const int threads : {1, 2, 4, 6, 8}) rows->Threads(threads);
}

void CachedFileMisses(benchmark::State& state) {
  posix_dir directory(DataDirectory());
  std::shared_ptr<ri_file> source(directory.OpenI(u"data", true));
  std::unique_ptr<ri_file> cached = CreateCachedRiFile(source, g_cache);
  const std::vector<uint64_t> offsets = MissOffsets(state);
  std::vector<char> buffer(kReadBytes);
  uint32_t done = 0;
  size_t next = 0;
  for (auto _ : state) {
    cached->Seek(offsets[next++ % offsets.size()]);
    cached->Read(buffer.data(), kReadBytes, &done);
    if (done != kReadBytes || cached->HasError()) state.SkipWithError("short read");
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(CachedFileMisses)
    ->Apply(MissThreads)
    ->UseRealTime()
    ->Setup(MakeCache)
    ->Teardown(DropCache);

// Preads of whole blocks in the misses' order, each into the memory `into` gives for this thread's
// read of that number.
template <class Into>
void PreadBlocksInto(benchmark::State& state, Into into) {
  const int descriptor = open(DataPath().c_str(), O_RDONLY);
  const std::vector<uint64_t> offsets = MissOffsets(state);
  size_t next = 0;
  for (auto _ : state) {
    const uint64_t start = offsets[next % offsets.size()] / kBlockBytes * kBlockBytes;
    void* const block = into(next++);
    if (pread(descriptor, block, kBlockBytes, static_cast<off_t>(start)) != kBlockBytes) {
      state.SkipWithError("short read");
    }
    benchmark::DoNotOptimize(block);
  }
  close(descriptor);
  state.SetItemsProcessed(state.iterations());
}

// What a miss cannot avoid: the pread of its whole block, into one buffer per thread.
void PreadBlockReads(benchmark::State& state) {
  std::vector<char> block(kBlockBytes);
  PreadBlocksInto(state, [&](size_t) { return block.data(); });
}
BENCHMARK(PreadBlockReads)->Apply(MissThreads)->UseRealTime();

// The same preads into the thread's share of as many buffers as the cache keeps blocks, in turn:
// the memory a miss writes then was last written a cache's worth of blocks ago, as a cache's is.
void PreadSpreadBlockReads(benchmark::State& state) {
  const size_t buffers = std::max<size_t>(1, kBlockLimit / state.threads());
  std::vector<char> blocks(buffers * kBlockBytes);
  PreadBlocksInto(state, [&](size_t next) { return blocks.data() + next % buffers * kBlockBytes; });
}
BENCHMARK(PreadSpreadBlockReads)->Apply(MissThreads)->UseRealTime();

// The same preads into the memory of a cache's blocks, one slot after another across all threads:
// each read writes memory that some thread last wrote a cache's worth of blocks ago, as a miss
// does, with none of the cache's code around the pread.
std::vector<AppBackup::BlockBuffer> g_ring;
std::atomic<uint64_t> g_ring_next{0};

void MakeRing(const benchmark::State& state) {
  MakeCache(state);
  // A miss's block is read while the block it replaces still holds its slot, one per thread.
  for (int slot = 0; slot < static_cast<int>(kBlockLimit) + state.threads(); ++slot) {
    g_ring.push_back(g_cache->TakeBlockBuffer());
  }
}
void DropRing(const benchmark::State& state) {
  g_ring.clear();
  DropCache(state);
}

void PreadCacheMemoryBlockReads(benchmark::State& state) {
  PreadBlocksInto(state, [](size_t) {
    return g_ring[g_ring_next.fetch_add(1, std::memory_order_relaxed) % g_ring.size()].data();
  });
}
BENCHMARK(PreadCacheMemoryBlockReads)
    ->Apply(MissThreads)
    ->UseRealTime()
    ->Setup(MakeRing)
    ->Teardown(DropRing);

// The same preads into the memory of a cache's blocks, each thread in turn through slots of its
// own: what a miss writes when each core gets back the memory it wrote, as the cache's memory
// goes back to the processor that took it.
void PreadOwnCacheMemoryBlockReads(benchmark::State& state) {
  const auto threads = static_cast<size_t>(state.threads());
  const auto thread = static_cast<size_t>(state.thread_index());
  const size_t own = g_ring.size() / threads;
  PreadBlocksInto(state,
                  [&](size_t next) { return g_ring[thread + threads * (next % own)].data(); });
}
BENCHMARK(PreadOwnCacheMemoryBlockReads)
    ->Apply(MissThreads)
    ->UseRealTime()
    ->Setup(MakeRing)
    ->Teardown(DropRing);

// The smallest LRU of the same shape: one mutex, blocks by (client, number) in a map, usage in a
// list, misses read by pread.
class MapListLru {
 public:
  void Read(int descriptor, uint32_t client, uint64_t offset, char* destination) {
    const uint32_t number = static_cast<uint32_t>(offset / kBlockBytes);
    const uint64_t key = uint64_t{client} << 32 | number;
    const uint32_t within = static_cast<uint32_t>(offset % kBlockBytes);
    {
      std::lock_guard guard(lock_);
      const auto found = blocks_.find(key);
      if (found != blocks_.end()) {
        usage_.splice(usage_.begin(), usage_, found->second.usage);
        std::memcpy(destination, found->second.data.data() + within, kReadBytes);
        return;
      }
    }
    std::vector<char> data(kBlockBytes);
    if (pread(descriptor, data.data(), kBlockBytes, static_cast<off_t>(offset - within)) !=
        kBlockBytes) {
      std::abort();
    }
    std::memcpy(destination, data.data() + within, kReadBytes);
    std::lock_guard guard(lock_);
    auto [entry, inserted] = blocks_.try_emplace(key);
    if (inserted) {
      usage_.push_front(key);
      entry->second.usage = usage_.begin();
    }
    entry->second.data = std::move(data);
    if (blocks_.size() > kBlockLimit) {
      blocks_.erase(usage_.back());
      usage_.pop_back();
    }
  }

 private:
  struct Entry {
    std::vector<char> data;
    std::list<uint64_t>::iterator usage;
  };
  std::mutex lock_;
  std::map<uint64_t, Entry> blocks_;
  std::list<uint64_t> usage_;
};

std::unique_ptr<MapListLru> g_baseline;

void MakeBaseline(const benchmark::State&) {
  DataDirectory();
  g_baseline = std::make_unique<MapListLru>();
}
void DropBaseline(const benchmark::State&) { g_baseline.reset(); }

void MapListLruReads(benchmark::State& state) {
  const bool hits = state.range(0) != 0;
  const int descriptor = open(DataPath().c_str(), O_RDONLY);
  const uint32_t client = static_cast<uint32_t>(state.thread_index());
  const Range range = ReadRange(state, hits);
  const std::vector<uint64_t> offsets = RandomOffsets(state, range);
  std::vector<char> buffer(kReadBytes);
  if (hits) {
    for (uint64_t at = range.begin; at < range.begin + range.length; at += kBlockBytes) {
      g_baseline->Read(descriptor, client, at, buffer.data());
    }
  }
  size_t next = 0;
  for (auto _ : state) {
    g_baseline->Read(descriptor, client, offsets[next++ % kOffsets], buffer.data());
    benchmark::DoNotOptimize(buffer.data());
  }
  close(descriptor);
  Finish(state);
}
BENCHMARK(MapListLruReads)
    ->ArgName("hits")
    ->Arg(1)
    ->Arg(0)
    ->ThreadRange(1, 8)
    ->UseRealTime()
    ->Setup(MakeBaseline)
    ->Teardown(DropBaseline);

}  // namespace

// Misses: one costs at most 1.1 times the read of its block, at every thread count. The threads'
// ratios (one thread's throughput over N's) are shown beside the bare preads' own, at 4, 6 and 8
// threads; a lone reader's miss reads its block in two halves on two cores, so the cache's ratio
// starts from two cores' work where the bare pread's starts from one, and is no target. Those of
// the preads into the cache's block memory tell what the copy into that memory allows.
TARVO_BENCHMARK_MAIN(
    {"CachedFileReads/hits:1", "PreadReads/hits:1", 1.0},
    {"CachedFileReads/hits:0", "PreadReads/hits:0"}, {"CachedFileReads", "MapListLruReads"},
    {"CachedFileMisses", "PreadBlockReads", 1.1}, {"CachedFileMisses", "PreadSpreadBlockReads"},
    {"CachedFileMisses", "PreadCacheMemoryBlockReads"},
    {"CachedFileMisses", "PreadOwnCacheMemoryBlockReads"},
    {"PreadCacheMemoryBlockReads", "PreadBlockReads"},
    {"PreadOwnCacheMemoryBlockReads", "PreadBlockReads"},
    {"CachedFileMisses/real_time/threads:4", "CachedFileMisses/real_time/threads:1"},
    {"PreadBlockReads/real_time/threads:4", "PreadBlockReads/real_time/threads:1"},
    {"CachedFileMisses/real_time/threads:6", "CachedFileMisses/real_time/threads:1"},
    {"PreadBlockReads/real_time/threads:6", "PreadBlockReads/real_time/threads:1"},
    {"PreadCacheMemoryBlockReads/real_time/threads:4",
     "PreadCacheMemoryBlockReads/real_time/threads:1"},
    {"PreadCacheMemoryBlockReads/real_time/threads:6",
     "PreadCacheMemoryBlockReads/real_time/threads:1"},
    {"CachedFileMisses/real_time/threads:8", "CachedFileMisses/real_time/threads:1"},
    {"PreadBlockReads/real_time/threads:8", "PreadBlockReads/real_time/threads:1"},
    {"PreadSpreadBlockReads/real_time/threads:8", "PreadSpreadBlockReads/real_time/threads:1"});
