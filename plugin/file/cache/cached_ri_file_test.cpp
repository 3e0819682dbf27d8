#include "plugin/file/cache/cached_ri_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "plugin/file/local/posix_file.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/file/model/testing/fake_file.h"
#include "plugin/file/model/testing/file_testing.h"

namespace {

using file_testing::FakeFile;

struct Fixture {
  explicit Fixture(std::string content, uint32_t block_length = 4, uint32_t limit = 8)
      : source(std::make_shared<FakeFile>(std::move(content))),
        cache(AppBackup::CreateLruBlockCache(block_length, limit)),
        file(CreateCachedRiFile(source, cache)) {}

  std::string Read(uint32_t size) {
    std::string bytes(size, '\0');
    uint32_t done = 0;
    file->Read(bytes.data(), size, &done);
    bytes.resize(done);
    return bytes;
  }

  std::shared_ptr<FakeFile> source;
  std::shared_ptr<AppBackup::BlockCache> cache;
  std::unique_ptr<ri_file> file;
};

TEST(CachedRiFile, ReadsWholeBlocksOnceThenServesThemFromTheCache) {
  Fixture f("0123456789");
  EXPECT_EQ(f.Read(10), "0123456789");
  EXPECT_EQ(f.source->reads(), 3u);  // blocks of 4, 4 and 2 bytes
  f.file->Seek(0);
  EXPECT_EQ(f.Read(10), "0123456789");
  EXPECT_EQ(f.source->reads(), 3u);
  EXPECT_EQ(f.source->seeks(), 3u);
}

TEST(CachedRiFile, ReadsAcrossBlocksAndStopsAtTheEnd) {
  const struct {
    uint64_t position;
    uint32_t size;
    std::string expected;
  } kCases[] = {
      {2, 5, "23456"}, {6, 8, "6789"}, {10, 4, ""}, {100, 4, ""}, {0, 0, ""}, {9, 1, "9"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.position);
    Fixture f("0123456789");
    f.file->Seek(c.position);
    EXPECT_EQ(f.Read(c.size), c.expected);
    EXPECT_FALSE(f.file->HasError());
  }
}

TEST(CachedRiFile, KeepsItsOwnPositionAndSize) {
  Fixture f("0123456789");
  EXPECT_EQ(f.file->SeekEnd(-3), 7u);
  EXPECT_EQ(f.Read(10), "789");
  EXPECT_EQ(f.file->SeekRel(-5), 5u);
  f.file->Rewind();
  EXPECT_EQ(f.Read(2), "01");
  f.source->Seek(20);
  uint32_t done = 0;
  f.source->Write("x", 1, &done);  // the source grows; the cached file does not see it
  EXPECT_EQ(f.file->GetSize(), 10u);
  f.file->Seek(static_cast<uint64_t>(-4));  // a negative position reads nothing
  EXPECT_EQ(f.Read(4), "");
}

TEST(CachedRiFile, AShortSourceLeavesAReadErrorAfterTheCompleteBlocks) {
  Fixture f("0123456789");
  f.source->LimitReads(3);
  EXPECT_EQ(f.Read(10), "");
  EXPECT_EQ(f.file->GetError().GetRecord()->code, kFileReadError);

  Fixture g("0123456789");
  g.source->FailRead(2, kFileAccessDenied);
  EXPECT_EQ(g.Read(10), "0123");
  EXPECT_EQ(file_testing::ChainCodes(g.file->GetError()),
            (std::vector<uint32_t>{kFileOperationError, kFileAccessDenied}));
  // Until the error is taken nothing more is read.
  EXPECT_EQ(g.Read(10), "");
  TakeFileObjectError(*g.file);
  EXPECT_EQ(g.Read(10), "456789");
}

// A local source is read at offsets, its own position untouched, a run of missing whole blocks
// with one read: a cached block inside the run ends it, and every block read lands in the cache.
// Its failures and a cut after the cached file took its size end a read as any source's do: the
// complete blocks before them are delivered.
TEST(CachedRiFile, ReadsALocalSourceAtOffsets) {
  file_testing::TempDir temp;
  const std::string path = temp / "source";
  file_testing::WriteFileBytes(path, "0123456789AB");
  auto open = [&](int flags) {
    Common::Error error;
    std::shared_ptr<ri_file> file(OpenPosixFile(path, flags, true, 0, error));
    EXPECT_NE(file, nullptr);
    return file;
  };
  std::shared_ptr<AppBackup::BlockCache> cache = AppBackup::CreateLruBlockCache(4, 8);
  std::shared_ptr<ri_file> source = open(O_RDONLY);
  ASSERT_EQ(source->Seek(7), 7u);
  std::unique_ptr<ri_file> file = CreateCachedRiFile(source, cache);
  std::string bytes(12, '\0');
  uint32_t done = 0;
  const auto read_at = [&](ri_file& cached, uint64_t position, uint32_t size) {
    cached.Seek(position);
    cached.Read(bytes.data(), size, &done);
    EXPECT_FALSE(cached.HasError());
    return bytes.substr(0, done);
  };
  EXPECT_EQ(read_at(*file, 5, 2), "56");  // block 1, cached through a partial read
  EXPECT_EQ(read_at(*file, 0, 12), "0123456789AB");
  EXPECT_EQ(read_at(*file, 2, 12), "23456789AB");
  EXPECT_EQ(source->SeekRel(0), 7u);
  std::unique_ptr<ri_file> whole = CreateCachedRiFile(open(O_RDONLY), cache);
  EXPECT_EQ(read_at(*whole, 0, 12), "0123456789AB");
  ASSERT_EQ(truncate(path.c_str(), 0), 0);
  EXPECT_EQ(read_at(*whole, 0, 12), "0123456789AB");
  EXPECT_EQ(read_at(*file, 4, 8), "456789AB");

  file_testing::WriteFileBytes(path, "0123456789");
  std::unique_ptr<ri_file> cut = CreateCachedRiFile(open(O_RDONLY), cache);
  ASSERT_EQ(truncate(path.c_str(), 6), 0);
  cut->Read(bytes.data(), 10, &done);
  EXPECT_EQ(bytes.substr(0, done), "0123");
  EXPECT_EQ(cut->GetError().GetCode(), kFileReadError);

  std::unique_ptr<ri_file> write_only = CreateCachedRiFile(open(O_WRONLY), cache);
  write_only->Read(bytes.data(), 4, &done);
  EXPECT_EQ(done, 0u);
  const std::vector<uint32_t> codes = file_testing::ChainCodes(write_only->GetError());
  ASSERT_GE(codes.size(), 2u);
  EXPECT_EQ(codes[0], kFileOperationError);
  EXPECT_EQ(codes[1], kFileReadError);
}

// A local file read through a cached file of 4-byte blocks.
struct LocalFixture {
  LocalFixture(const std::string& content, uint32_t limit)
      : path(temp / "source"), cache(AppBackup::CreateLruBlockCache(4, limit)) {
    file_testing::WriteFileBytes(path, content);
    Common::Error error;
    std::shared_ptr<ri_file> source(OpenPosixFile(path, O_RDONLY, true, 0, error));
    EXPECT_NE(source, nullptr);
    file = CreateCachedRiFile(source, cache);
  }

  std::string ReadAt(uint64_t position, uint32_t size) {
    std::string bytes(size, '\0');
    uint32_t done = 0;
    file->Seek(position);
    file->Read(bytes.data(), size, &done);
    return bytes.substr(0, done);
  }
  // The file's pending error code, taken out (0 for none).
  uint32_t TakeError() { return TakeFileObjectError(*file).GetCode(); }

  file_testing::TempDir temp;
  std::string path;
  std::shared_ptr<AppBackup::BlockCache> cache;
  std::unique_ptr<ri_file> file;
};

// A run of missing blocks may be read in two parts side by side; a source that falls short ends
// the read where a single read would have ended: the complete blocks before the shortfall are
// delivered and cached, none after it.
TEST(CachedRiFile, ALocalRunEndsAtItsFirstShortfall) {
  const std::string content = "ABCDEFGHIJKLMNOPQRSTUVWX";  // six blocks
  const struct {
    off_t cut;  // the source's length once the cached file has taken its size
    std::string expected;
  } kCases[] = {
      {24, content},
      {6, "ABCD"},                  // in the first half
      {12, content.substr(0, 12)},  // where the second half begins
      {18, content.substr(0, 16)},  // in the second half
      {22, content.substr(0, 20)},  // in the second half's last block
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.cut);
    LocalFixture f(content, 8);
    ASSERT_EQ(truncate(f.path.c_str(), c.cut), 0);
    const uint32_t error = c.expected.size() == content.size() ? 0 : kFileReadError;
    EXPECT_EQ(f.ReadAt(0, 24), c.expected);
    EXPECT_EQ(f.TakeError(), error);
    // With the source gone, what was delivered comes from the cache, and nothing more.
    ASSERT_EQ(truncate(f.path.c_str(), 0), 0);
    EXPECT_EQ(f.ReadAt(0, 24), c.expected);
    EXPECT_EQ(f.TakeError(), error);
  }
}

// A run longer than the cache's limit is read in rounds; its blocks are saved in order, so the
// cache keeps the last ones, as when one thread reads them.
TEST(CachedRiFile, ALongLocalRunLeavesTheCacheAsOneReadWould) {
  std::string content(98, '\0');  // 24 blocks and a tail of 2 bytes
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('!' + i);
  LocalFixture f(content, 8);
  EXPECT_EQ(f.ReadAt(0, 98), content);
  EXPECT_EQ(f.TakeError(), 0u);
  ASSERT_EQ(truncate(f.path.c_str(), 0), 0);
  EXPECT_EQ(f.ReadAt(17 * 4, 98), content.substr(17 * 4));  // blocks 17 to 24
  EXPECT_EQ(f.TakeError(), 0u);
  EXPECT_EQ(f.ReadAt(16 * 4, 4), "");
  EXPECT_EQ(f.TakeError(), kFileReadError);
}

TEST(CachedRiFile, ASourceWithoutSizeIsRefused) {
  auto source = std::make_shared<FakeFile>("0123456789");
  source->FailGetSize(kFileAccessDenied);
  auto cache = std::shared_ptr<AppBackup::BlockCache>(AppBackup::CreateLruBlockCache(4, 8));
  try {
    CreateCachedRiFile(source, cache);
    FAIL() << "a source without size passed";
  } catch (const Common::Error& error) {
    EXPECT_EQ(file_testing::ChainCodes(error),
              (std::vector<uint32_t>{kFileOperationError, kFileAccessDenied}));
  }
  EXPECT_FALSE(source->HasError());
  EXPECT_EQ(cache->RegisterClient(), 0u);  // nothing stayed registered
}

TEST(CachedRiFile, DestructionDropsItsBlocks) {
  Fixture f("0123456789");
  f.Read(10);
  f.file.reset();
  // The next client gets id 0 again only when the old registration is gone with its blocks.
  const uint32_t client = f.cache->RegisterClient();
  EXPECT_EQ(client, 0u);
  uint8_t byte;
  EXPECT_FALSE(f.cache->ReadBlock(client, 0, &byte, 0, 1));
}

TEST(CachedRiFile, ForwardsWhatItDoesNotDoItself) {
  Fixture f("0123456789");
  f.file->LockShared(0, 1, false);
  EXPECT_EQ(f.file->GetError().GetRecord()->code, kFileNotSupported);
  EXPECT_FALSE(f.source->HasError());  // the source's error moved over
}

// Many cached files over one shared cache, read from many threads, deliver the source's bytes.
TEST(CachedRiFile, FilesSharingOneCacheReadCorrectlyFromManyThreads) {
  std::string content(64 * 1024, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 + i / 256);
  std::shared_ptr<AppBackup::BlockCache> cache = AppBackup::CreateLruBlockCache(1024, 16);
  std::vector<std::thread> threads;
  std::atomic<int> mismatches = 0;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      auto file = CreateCachedRiFile(std::make_shared<FakeFile>(content), cache);
      std::vector<char> buffer(3000);
      for (int i = 0; i < 400; ++i) {
        const uint64_t position = (static_cast<uint64_t>(i) * 7919 + t * 104729) % content.size();
        file->Seek(position);
        uint32_t done = 0;
        file->Read(buffer.data(), static_cast<uint32_t>(buffer.size()), &done);
        if (file->HasError() ||
            std::string(buffer.data(), done) != content.substr(position, buffer.size())) {
          ++mismatches;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// Local sources read in large runs, their halves filled on second threads, by many readers of one
// small cache at once: every reader gets its file's bytes.
TEST(CachedRiFile, LocalFilesSharingOneCacheReadLargeRunsFromManyThreads) {
  file_testing::TempDir temp;
  std::string content(256 * 1024 + 100, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 + i / 1024);
  file_testing::WriteFileBytes(temp / "source", content);
  std::shared_ptr<AppBackup::BlockCache> cache = AppBackup::CreateLruBlockCache(1024, 16);
  std::vector<std::thread> threads;
  std::atomic<int> mismatches = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      Common::Error error;
      std::shared_ptr<ri_file> source(OpenPosixFile(temp / "source", O_RDONLY, true, 0, error));
      auto file = CreateCachedRiFile(source, cache);
      const uint32_t call = 8192 + 1024 * static_cast<uint32_t>(t);
      std::string read(content.size() + call, '\0');
      uint32_t at = 0;
      for (uint32_t done = call; done == call; at += done) {
        file->Read(read.data() + at, call, &done);
      }
      if (file->HasError() || read.substr(0, at) != content) ++mismatches;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// Local files over one small cache, read at random places and lengths from many threads at once:
// most reads miss, some take part of a block, some whole blocks or runs of them, and the evictions
// of one reader's misses free the memory another's fill. Blocks long enough are read in two halves
// while few misses are in flight. Every read returns its file's bytes.
TEST(CachedRiFile, LocalFilesMissingOnManyThreadsAtOnceReadTheirBytes) {
  const struct {
    uint32_t block_length;
    size_t file_bytes;
  } kSizes[] = {{1024, 128 * 1024}, {128 * 1024, 2 * 1024 * 1024}};
  for (const auto& size : kSizes) {
    SCOPED_TRACE(size.block_length);
    file_testing::TempDir temp;
    constexpr int kThreads = 8;
    std::vector<std::string> contents;
    for (int t = 0; t < kThreads; ++t) {
      std::string content(size.file_bytes + 37 * t, '\0');
      for (size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>(i * 131 + i / 1024 + t * 7);
      }
      file_testing::WriteFileBytes(temp / ("source" + std::to_string(t)), content);
      contents.push_back(std::move(content));
    }
    std::shared_ptr<AppBackup::BlockCache> cache =
        AppBackup::CreateLruBlockCache(size.block_length, 12);
    const uint64_t spread = size.block_length;
    std::vector<std::thread> threads;
    std::vector<int> mismatches(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const std::string& content = contents[t];
        Common::Error error;
        std::shared_ptr<ri_file> source(
            OpenPosixFile(temp / ("source" + std::to_string(t)), O_RDONLY, true, 0, error));
        auto file = CreateCachedRiFile(source, cache);
        std::mt19937 random(99 + t);
        std::vector<char> buffer(6 * spread);
        for (int i = 0; i < 1500; ++i) {
          // Block-aligned now and then, so whole blocks and runs of them are read too.
          uint64_t position = random() % content.size();
          if (i % 4 == 0) position -= position % spread;
          const uint32_t length =
              static_cast<uint32_t>(i % 8 == 0 ? 4 * spread : 1 + random() % (3 * spread));
          file->Seek(position);
          uint32_t done = 0;
          file->Read(buffer.data(), length, &done);
          if (file->HasError() ||
              std::string(buffer.data(), done) != content.substr(position, length)) {
            ++mismatches[t];
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
  }
}

// A miss of one long block may be read in two halves side by side; a source that falls short
// anywhere in the block fails the read with nothing delivered, as one read would.
TEST(CachedRiFile, ALongBlockMissReadInHalvesFailsAtAnyShortfall) {
  constexpr uint32_t kBlock = 256 * 1024;
  std::string content(2 * kBlock, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
  const struct {
    off_t cut;  // the source's length once the cached file has taken its size
    bool block_whole;
  } kCases[] = {
      {2 * kBlock, true},    {100 * 1024, false},  // in the first half
      {kBlock / 2, false},                         // where the second half begins
      {200 * 1024, false},                         // in the second half
      {kBlock + 4096, true},                       // past the block
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.cut);
    file_testing::TempDir temp;
    const std::string path = temp / "source";
    file_testing::WriteFileBytes(path, content);
    Common::Error error;
    std::shared_ptr<ri_file> source(OpenPosixFile(path, O_RDONLY, true, 0, error));
    ASSERT_NE(source, nullptr);
    std::unique_ptr<ri_file> file =
        CreateCachedRiFile(source, AppBackup::CreateLruBlockCache(kBlock, 4));
    ASSERT_EQ(truncate(path.c_str(), c.cut), 0);
    for (const uint64_t at : {uint64_t{1000}, uint64_t{200 * 1024 + 13}}) {
      std::string bytes(10, '\0');
      uint32_t done = 0;
      file->Seek(at);
      file->Read(bytes.data(), 10, &done);
      EXPECT_EQ(TakeFileObjectError(*file).GetCode(), c.block_whole ? 0 : kFileReadError);
      EXPECT_EQ(bytes.substr(0, done), c.block_whole ? content.substr(at, 10) : "");
    }
  }
}

}  // namespace
