/*
 * Checks the archive writer and reader against the real tar and gzip tools, a truncated stream,
 * entries planted at the path and injected disk failures. The fixture's Write runs a whole write
 * through a given file system, and Member reads one member back. FaultyFs stands between the
 * writer and the disk, so that the tests can show that a failed run leaves the previous archive
 * readable.
 */
#include "agents/core/metadata/metadata_archive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include "agents/base/testing/temp_dir.h"
#include "agents/core/files/gzip.h"
#include "agents/exec/run.h"

namespace agent::core {
namespace {

using base::testing::TempDir;
using ::testing::HasSubstr;

const std::string kJson = R"({"accounts":{"1001":{"user":"\u003cbob\u003e"}},"version":"1"})";

// Forwards to the real file system; the archives it starts fail on cue.
class FaultyFs final : public base::FileSystem {
 public:
  struct Faults {
    bool fail_sync = false;
    bool fail_close = false;
    std::int64_t fail_write_after = -1;  // bytes accepted before writes fail
  };
  explicit FaultyFs(Faults faults) : faults_(faults) {}

  std::string Name() const override { return "OsFs"; }
  base::Result<std::unique_ptr<base::File>> OpenFile(const std::string& path, int flags,
                                                     mode_t mode) override {
    return os_.OpenFile(path, flags, mode);
  }
  base::Result<std::unique_ptr<base::ReplacementFile>> CreateReplacement(const std::string& path,
                                                                         mode_t mode) override {
    auto file = os_.CreateReplacement(path, mode);
    if (!file) return file.error();
    // Only replacement files are wrapped; all other calls reach the real file system.
    return std::unique_ptr<base::ReplacementFile>(new FaultyFile(std::move(*file), faults_));
  }
  base::Result<base::FileInfo> Stat(const std::string& p) override { return os_.Stat(p); }
  base::Result<base::FileInfo> Lstat(const std::string& p) override { return os_.Lstat(p); }
  base::Error Mkdir(const std::string& p, mode_t m) override { return os_.Mkdir(p, m); }
  base::Error MkdirAll(const std::string& p, mode_t m) override { return os_.MkdirAll(p, m); }
  base::Error Remove(const std::string& p) override { return os_.Remove(p); }
  base::Error RemoveAll(const std::string& p) override { return os_.RemoveAll(p); }
  base::Error Rename(const std::string& a, const std::string& b) override {
    return os_.Rename(a, b);
  }
  base::Error Chmod(const std::string& p, mode_t m) override { return os_.Chmod(p, m); }
  base::Error Chown(const std::string& p, uid_t u, gid_t g) override { return os_.Chown(p, u, g); }
  base::Result<std::vector<base::FileInfo>> ReadDir(const std::string& p) override {
    return os_.ReadDir(p);
  }
  base::Result<std::string> ReadLink(const std::string& p) override { return os_.ReadLink(p); }
  base::Result<std::string> RealPath(const std::string& p) override { return os_.RealPath(p); }

 private:
  class FaultyFile final : public base::ReplacementFile {
   public:
    FaultyFile(std::unique_ptr<base::ReplacementFile> file, Faults faults)
        : file_(std::move(file)), faults_(faults) {}
    const std::string& Name() const override { return file_->Name(); }
    base::Result<std::size_t> Read(std::span<std::byte> b) override { return file_->Read(b); }
    base::Error Write(std::span<const std::byte> data) override {
      // The limit counts over all writes, and a write that would cross it is refused whole: with a
      // limit of 10, a write of 10 bytes passes and the next byte fails with ENOSPC.
      if (faults_.fail_write_after >= 0 &&
          written_ + static_cast<std::int64_t>(data.size()) > faults_.fail_write_after) {
        return base::SystemError("write", Name(), ENOSPC);
      }
      written_ += static_cast<std::int64_t>(data.size());
      return file_->Write(data);
    }
    base::Result<std::int64_t> Seek(std::int64_t o, int w) override { return file_->Seek(o, w); }
    base::Error Sync() override {
      if (faults_.fail_sync) return base::SystemError("sync", Name(), EIO);
      return file_->Sync();
    }
    base::Result<base::FileInfo> Stat() override { return file_->Stat(); }
    base::Error Close() override {
      // The real file is closed first, so the injected EIO does not leave its descriptor open.
      base::Error err = file_->Close();
      if (faults_.fail_close && !err) return base::SystemError("close", Name(), EIO);
      return err;
    }
    int Fd() const override { return file_->Fd(); }
    base::Error Commit() override { return file_->Commit(); }

   private:
    std::unique_ptr<base::ReplacementFile> file_;
    Faults faults_;
    std::int64_t written_ = 0;
  };

  base::OsFileSystem os_;
  Faults faults_;
};

class MetadataArchiveTest : public ::testing::Test {
 protected:
  // The tests run tar and sh by name, so the search path must not depend on the caller's
  // environment.
  void SetUp() override { setenv("PATH", "/sbin:/bin:/usr/sbin:/usr/bin", 1); }

  // Stops at the first failing AddFile and drops the writer without Close, so nothing replaces the
  // entry at `path`.
  base::Error Write(base::FileSystem& fs, const std::string& path,
                    const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    auto writer = OpenAndWriteMetadata(fs, path, [] { return base::Result<std::string>(kJson); });
    if (!writer) return writer.error();
    for (const auto& [name, data] : extra) {
      if (base::Error err = (*writer)->AddFile(name, data)) return err;
    }
    return (*writer)->Close();
  }

  // Gives "" for a member that is not there, as the reader does not report this as an error;
  // members with the same name come back joined.
  std::string Member(const std::string& path, const std::string& member) {
    auto file = fs_.Open(path);
    EXPECT_TRUE(file.ok());
    exec::FileStream in(**file);
    exec::StringWriter out;
    EXPECT_FALSE(ReadFileFromArchive(in, member, out));
    return out.str();
  }

  base::OsFileSystem fs_;
  TempDir dir_;
};

TEST_F(MetadataArchiveTest, TarToolSeesOnePrivateMemberWithTheJsonUnchanged) {
  const std::string path = dir_.Join("metadata.json");
  // The old file's 0644 and a umask of 0 make sure that the mode checked below comes from the
  // writer alone.
  ASSERT_TRUE(dir_.Write("metadata.json", "old content", 0644));
  const mode_t old_umask = ::umask(0);
  const base::Error err = Write(fs_, path);
  ::umask(old_umask);
  ASSERT_FALSE(err) << err.Message();

  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The tar tool reads the archive here, so a mistake shared by TarWriter and TarReader cannot
  // hide.
  auto listing = exec::RunCommand("tar", {"-tvzf", path});
  ASSERT_TRUE(listing.ok()) << listing.error().Message();
  EXPECT_THAT(*listing, ::testing::StartsWith("-rw------- 0/0"));
  EXPECT_THAT(*listing, ::testing::EndsWith(" metadata.json\n"));
  EXPECT_EQ(std::count(listing->begin(), listing->end(), '\n'), 1);

  auto content = exec::RunCommand("tar", {"-xzOf", path, "metadata.json"});
  ASSERT_TRUE(content.ok()) << content.error().Message();
  EXPECT_EQ(*content, kJson);
  EXPECT_EQ(Member(path, "metadata.json"), kJson);
}

TEST_F(MetadataArchiveTest, FurtherMembersKeepOrderAndLongNames) {
  const std::string path = dir_.Join("meta.tar.gz");
  // 211 characters with the "/" at index 120, so the ustar fields hold it as a 120-byte prefix and
  // a 90-byte name.
  const std::string long_name = std::string(120, 'a') + "/" + std::string(90, 'b');
  const std::string longer_name(130, 'c');  // no "/" to split at: needs a pax header
  // 200000 bytes take 391 blocks, the last padded by 192 bytes, and several rounds of CopyData's
  // 32 KiB buffer.
  const std::string big(200000, 'x');
  ASSERT_FALSE(Write(fs_, path, {{"alice", "tree of alice"}, {long_name, big}, {longer_name, ""}}));
  auto listing = exec::RunCommand("tar", {"-tzf", path});
  ASSERT_TRUE(listing.ok()) << listing.error().Message();
  EXPECT_EQ(*listing, "metadata.json\nalice\n" + long_name + "\n" + longer_name + "\n");
  EXPECT_EQ(Member(path, "alice"), "tree of alice");
  EXPECT_EQ(Member(path, long_name), big);
  EXPECT_EQ(Member(path, "missing"), "");
}

TEST_F(MetadataArchiveTest, ReaderTakesConcatenatedGzipMembersAndRefusesOtherData) {
  // A tar split over two gzip members reads as one stream.
  ASSERT_TRUE(dir_.Write("a.txt", "first"));
  ASSERT_TRUE(dir_.Write("b.txt", "second"));
  // The header and the single data block of a.txt take 1024 bytes, so the cut falls right before
  // the header of b.txt, which is found only if the reader goes on into the second gzip member.
  auto made = exec::RunCommand(
      "sh", {"-c", "cd " + dir_.path() +
                       " && tar -cf t.tar a.txt b.txt && head -c 1024 t.tar | gzip > two.gz && "
                       "tail -c +1025 t.tar | gzip >> two.gz"});
  ASSERT_TRUE(made.ok()) << made.error().Message();
  EXPECT_EQ(Member(dir_.Join("two.gz"), "b.txt"), "second");

  // The gzip layer refuses this before a tar block is read.
  exec::StringReader plain("{\"not\":\"gzip\"}");
  exec::StringWriter out;
  EXPECT_EQ(ReadFileFromArchive(plain, "metadata.json", out).Message(), "gzip: invalid header");
}

TEST_F(MetadataArchiveTest, TruncatedArchiveFailsToRead) {
  const std::string path = dir_.Join("m.gz");
  ASSERT_FALSE(Write(fs_, path, {{"big", std::string(100000, 'q')}}));
  auto whole = base::ReadFile(fs_, path);
  ASSERT_TRUE(whole.ok());
  // TarReader::Next takes a plain "EOF" at a block boundary for the end of the archive, so a cut
  // must show up as "unexpected EOF", or it would pass for a missing member.
  exec::StringReader cut(whole->substr(0, whole->size() / 2));
  exec::StringWriter out;
  EXPECT_EQ(ReadFileFromArchive(cut, "big", out).Message(), "unexpected EOF");
}

TEST_F(MetadataArchiveTest, EveryFailureOnTheWayToDiskFailsTheWriteAndKeepsTheOldArchive) {
  struct Case {
    const char* label;
    FaultyFs::Faults faults;
    const char* want;
  };
  // The wanted texts are fragments, since a message also names the file and Close joins several
  // failures. With so little data the write limit of 10 is only met when the gzip stream is
  // closed, as the third text shows.
  const Case cases[] = {
      {"sync", {.fail_sync = true}, "metadata archive sync failed: sync "},
      {"close", {.fail_close = true}, "close "},
      {"write at close", {.fail_write_after = 10}, "close metadata gzip stream failed: write "},
  };
  const std::string path = dir_.Join("m.gz");
  ASSERT_FALSE(Write(fs_, path, {{"good", "previous run"}}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FaultyFs fs(c.faults);
    const base::Error err = Write(fs, path, {{"good", "this run"}});
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), HasSubstr(c.want));
    EXPECT_EQ(Member(path, "good"), "previous run");
  }
  // A member too large for what the disk takes fails at AddFile already.
  FaultyFs full({.fail_write_after = 1000});
  // The small JSON record fits the 1000 bytes, so opening succeeds and the failure falls to
  // AddFile.
  auto writer = OpenAndWriteMetadata(full, path, [] { return base::Result<std::string>(kJson); });
  ASSERT_TRUE(writer.ok());
  // Random bytes hardly compress, so 200000 of them push gzip past the limit inside AddFile; the
  // fixed seed keeps the run repeatable.
  std::mt19937 random(7);
  std::string noise;
  for (int i = 0; i < 200000; ++i) noise += static_cast<char>(random());
  EXPECT_THAT((*writer)->AddFile("noise", noise).Message(), HasSubstr("no space left on device"));
  // Close must fail too, as the tar layer keeps its first error.
  EXPECT_TRUE((*writer)->Close());
  // The writer owns the unfinished file, so it is dropped before the directory entries are
  // counted.
  writer->reset();
  EXPECT_EQ(Member(path, "good"), "previous run");
  // Nothing of the failed attempts is left beside the archive.
  EXPECT_EQ(fs_.ReadDir(dir_.path())->size(), 1u);
}

TEST_F(MetadataArchiveTest, WhatIsPlantedAtThePathIsReplacedNeverFollowed) {
  ASSERT_TRUE(dir_.Write("victim", "precious", 0644));
  ASSERT_EQ(::symlink(dir_.Join("victim").c_str(), dir_.Join("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir_.Join("fifo").c_str(), 0644), 0);
  // Opening either entry for writing would go wrong: the link would lead to the victim, and a FIFO
  // without a reader would block the test.
  for (const char* name : {"link", "fifo"}) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(Write(fs_, dir_.Join(name)));
    EXPECT_EQ(Member(dir_.Join(name), "metadata.json"), kJson);
  }
  EXPECT_EQ(*base::ReadFile(fs_, dir_.Join("victim")), "precious");
}

TEST_F(MetadataArchiveTest, SerialisationFailureCreatesNothing) {
  // The record is serialised before the new file is created, so a failure here leaves no entry at
  // the path.
  auto writer = OpenAndWriteMetadata(fs_, dir_.Join("never"), [] {
    return base::Result<std::string>(base::NewError("json: unsupported value"));
  });
  EXPECT_EQ(writer.error().Message(), "json: unsupported value");
  EXPECT_FALSE(fs_.Stat(dir_.Join("never")).ok());
}

}  // namespace
}  // namespace agent::core
