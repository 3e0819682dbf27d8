/*
 * Runs backups into chunks held in memory and restores from chunks that are either backed up or
 * put together by hand, all inside temporary directories. The small builders at the top write the
 * same little-endian layouts as the production code, so expected bytes and damaged records can be
 * spelled out in the cases. Most tests are tables: each row starts with a fresh writer or a fresh
 * directory, and failures are checked as a chain of codes from the outer error down to its causes.
 */
#include "plugin/file/local/posix_backup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plugin/file/backup/testing/chunk_testing.h"
#include "plugin/file/local/file_name.h"
#include "plugin/file/local/posix_dir.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/file/model/file_requests.h"
#include "plugin/file/model/testing/file_testing.h"

namespace {

using file_testing::BackupEntry;
using file_testing::ChainCodes;
using file_testing::Chunk;
using file_testing::Kinds;
using file_testing::MemoryChunkReader;
using file_testing::MemoryChunkWriter;
using file_testing::RecordingCallback;
using file_testing::RestoreEntry;
using file_testing::TempDir;

constexpr uint64_t kTestSite = 0xBAC0;
// The 123 ms beyond the full second make a lost fraction visible in the time checks.
constexpr int64_t kModificationMs = 1600000000123;

// Lowest byte first: a uint16_t of 10 becomes 0A 00. Widening to uint64_t extends the sign, so an
// int32_t of -1 gives four FF bytes.
template <typename T>
std::string LittleEndian(T value) {
  std::string bytes;
  for (size_t i = 0; i < sizeof(T); ++i) {
    bytes.push_back(static_cast<char>(static_cast<uint64_t>(value) >> (8 * i)));
  }
  return bytes;
}

// The reverse of LittleEndian: starts at the highest byte and shifts down to the lowest. `bytes`
// must hold sizeof(T) bytes from `at` on, as nothing here checks it.
template <typename T>
T ReadLittleEndian(const std::string& bytes, size_t at) {
  uint64_t value = 0;
  for (size_t i = sizeof(T); i-- > 0;) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
  return static_cast<T>(value);
}

// Splits the milliseconds for timeval: 1600000000123 becomes 1600000000 s and 123000 us. lutimes
// changes a link itself and not its target, which matters for links whose target does not exist.
void SetModificationTime(const std::string& path, int64_t milliseconds) {
  const timeval times[2] = {{milliseconds / 1000, (milliseconds % 1000) * 1000},
                            {milliseconds / 1000, (milliseconds % 1000) * 1000}};
  ASSERT_EQ(lutimes(path.c_str(), times), 0);
}

// A helper that returns a value cannot use ASSERT, so a missing entry is reported by EXPECT and
// the caller gets a zeroed status.
struct stat64 Lstat(const std::string& path) {
  struct stat64 status {};
  EXPECT_EQ(lstat64(path.c_str(), &status), 0) << path;
  return status;
}

std::string Xattr(const std::string& path, const char* name) {
  char value[256];
  const ssize_t size = lgetxattr(path.c_str(), name, value, sizeof(value));
  return size < 0 ? "<none>" : std::string(value, static_cast<size_t>(size));
}

// Builds the record by the rules BackupAttributes follows: the count includes the zero, the length
// is that of the value alone. For "user.note" and "hello" these are 10 and 5, in a record of 2 + 8
// + 10 + 5 = 25 bytes.
std::string AttributeRecord(const std::string& name, const std::string& value) {
  return LittleEndian<uint16_t>(static_cast<uint16_t>(name.size() + 1)) +
         LittleEndian<int64_t>(static_cast<int64_t>(value.size())) + name + std::string(1, '\0') +
         value;
}

// Five 4-byte fields, 20 bytes in all: size, type, owner, group and mode, with `extra` behind
// them. The size counts itself and `extra`, so a link record with 6 more bytes says 26. Owner and
// group are -1, which keeps real ids out of the cases.
std::string EntryRecord(uint32_t type, int32_t mode, const std::string& extra = "",
                        uint32_t size = 0) {
  if (size == 0) size = 20 + static_cast<uint32_t>(extra.size());
  return LittleEndian(size) + LittleEndian(type) + LittleEndian<int32_t>(-1) +
         LittleEndian<int32_t>(-1) + LittleEndian(mode) + extra;
}

Chunk ChunkOf(ChunkKind kind, std::string bytes) {
  return {static_cast<uint8_t>(kind), std::move(bytes)};
}

TEST(PosixBackup, RegularFileGivesItsChunksInOrder) {
  TempDir temp;
  // Long enough for three progress reports: 16384, 32768 and 40000. They are running totals, and
  // the last piece has only 7232 bytes.
  const std::string data(40000, 'q');
  file_testing::WriteFileBytes(temp / "f", data);
  ASSERT_EQ(setxattr((temp / "f").c_str(), "user.note", "hello", 5, 0), 0);
  // Set after the data is written, since the write would move the modification time again.
  SetModificationTime(temp / "f", kModificationMs);
  posix_dir directory(temp.path());
  MemoryChunkWriter writer;
  RecordingCallback callback;
  ASSERT_FALSE(BackupEntry(directory, u"f", writer, 0, &callback).HasError());

  const std::vector<Chunk>& chunks = writer.chunks;
  const std::vector<uint8_t> kinds = Kinds(chunks);
  // Guards the range of five taken from `kinds` and the fixed indexes into `chunks` further down.
  ASSERT_GE(kinds.size(), 5u);
  EXPECT_EQ(std::vector<uint8_t>(kinds.begin(), kinds.begin() + 5),
            (std::vector<uint8_t>{1, 4, 5, 6, 7}));
  // Whether flags are set depends on the file system under the temporary directory, so chunks of
  // kinds 8 and 10 are accepted but not required.
  for (size_t i = 5; i < kinds.size(); ++i) EXPECT_TRUE(kinds[i] == 8 || kinds[i] == 10);
  EXPECT_EQ(chunks[0].bytes, LittleEndian<uint32_t>(0));
  EXPECT_EQ(chunks[1].bytes, data);
  EXPECT_EQ(callback.progress, (std::vector<uint64_t>{16384, 32768, 40000}));
  EXPECT_EQ(ReadLittleEndian<int64_t>(chunks[2].bytes, 0), kModificationMs);
  // Owner, group and mode come from the system and not from constants, because they depend on the
  // user and the umask of the test run.
  const struct stat64 status = Lstat(temp / "f");
  EXPECT_EQ(chunks[3].bytes, LittleEndian<uint32_t>(20) + LittleEndian<uint32_t>(0) +
                                 LittleEndian<uint32_t>(status.st_uid) +
                                 LittleEndian<uint32_t>(status.st_gid) +
                                 LittleEndian<uint32_t>(status.st_mode));
  EXPECT_EQ(chunks[4].bytes, AttributeRecord("user.note", "hello"));
}

// Checks which chunks an entry yields by its type and by the request flags. The last part looks at
// the bytes of a link's entry record.
TEST(PosixBackup, ChunkKindsByEntryAndFlags) {
  TempDir temp;
  file_testing::WriteFileBytes(temp / "f", "data");
  mkdir((temp / "d").c_str(), 0755);
  symlink("f", (temp / "l").c_str());
  mkfifo((temp / "p").c_str(), 0600);
  posix_dir directory(temp.path());
  struct Case {
    const char* label;
    std::u16string name;
    uint32_t flags;
    std::vector<uint8_t> leading;  // the kinds before any 8 or 10
    bool flag_chunks;              // whether 8 and 10 may follow
  };
  // Kind 4, the data, is there only for a regular file, and kind 5, the times, is missing for
  // directories. kBackupNoPlainData drops just the data, while kBackupOnlyPlainData leaves the
  // data and the extended attributes. The empty name stands for the directory itself and yields
  // the same kinds as a subdirectory.
  const Case cases[] = {
      {"file", u"f", 0, {1, 4, 5, 6, 7}, true},
      {"file without data", u"f", kBackupNoPlainData, {1, 5, 6, 7}, true},
      {"file, data only", u"f", kBackupOnlyPlainData, {4, 7}, true},
      {"directory", u"d", 0, {1, 6, 7}, true},
      {"link", u"l", 0, {1, 5, 6, 7}, false},
      {"fifo", u"p", 0, {1, 5, 6, 7}, false},
      {"the directory itself", u"", 0, {1, 6, 7}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MemoryChunkWriter writer;
    ASSERT_FALSE(BackupEntry(directory, c.name, writer, c.flags).HasError());
    std::vector<uint8_t> kinds = Kinds(writer.chunks);
    std::vector<uint8_t> trailing;
    // Moves the optional kinds off the end and keeps their order: {1, 4, 5, 6, 7, 8, 10} leaves
    // {1, 4, 5, 6, 7} and {8, 10}. An 8 or 10 in the middle stays in `kinds` and fails the
    // comparison.
    while (!kinds.empty() && (kinds.back() == 8 || kinds.back() == 10)) {
      trailing.insert(trailing.begin(), kinds.back());
      kinds.pop_back();
    }
    EXPECT_EQ(kinds, c.leading);
    if (!c.flag_chunks) {
      EXPECT_TRUE(trailing.empty());
    }
  }
  MemoryChunkWriter writer;
  ASSERT_FALSE(BackupEntry(directory, u"l", writer).HasError());
  // A link gives the kinds 1, 5, 6, 7, so index 2 is its entry record. Its 26 bytes are the 20
  // fixed ones, a 2-byte count and 4 bytes of target.
  const std::string& record = writer.chunks[2].bytes;
  ASSERT_EQ(record.size(), 26u);
  EXPECT_EQ(ReadLittleEndian<uint32_t>(record, 0), 26u);
  EXPECT_EQ(ReadLittleEndian<uint32_t>(record, 4), 5u);
  // The target "f" is one UTF-16 unit followed by a zero unit. The count of 1 leaves the zero out,
  // unlike the count in an attribute record.
  EXPECT_EQ(record.substr(20), LittleEndian<uint16_t>(1) + std::string("f\0\0\0", 4));
}

TEST(PosixBackup, FailuresNameTheEntry) {
  TempDir temp;
  // More than the 16384 bytes of one progress step, so a cancel can fall inside the data.
  file_testing::WriteFileBytes(temp / "f", std::string(20000, 'x'));
  posix_dir directory(temp.path());
  struct Case {
    const char* label;
    std::optional<uint8_t> refuse_kind;
    std::optional<uint8_t> fail_writes;
    uint64_t cancel_after;
    std::vector<uint32_t> codes;
  };
  // An unset optional leaves that fault out, and UINT64_MAX puts the cancellation out of reach.
  // The outer code is the same in each row; the second one tells which step failed.
  const Case cases[] = {
      {"no data chunk", 4, std::nullopt, UINT64_MAX, {kFileBackupError, kFileWriteError}},
      {"data write fails", std::nullopt, 4, UINT64_MAX, {kFileBackupError, kFileDiskFull}},
      {"attribute write fails", std::nullopt, 1, UINT64_MAX, {kFileBackupError, kFileDiskFull}},
      {"cancelled in the data", std::nullopt, std::nullopt, 1, {kFileBackupError, kFileCanceled}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MemoryChunkWriter writer;
    writer.refuse_kind = c.refuse_kind;
    writer.fail_writes = c.fail_writes;
    RecordingCallback callback;
    callback.cancel_after = c.cancel_after;
    const Common::Error error = BackupEntry(directory, u"f", writer, 0, &callback);
    EXPECT_EQ(ChainCodes(error), c.codes);
    // The causes may differ, but the outer error has to carry the entry's name and its directory's
    // path as parameters.
    const ErrorRecord* record = error.GetRecord();
    EXPECT_EQ(std::u16string(record->operations->GetWideParameter(record, "name")), u"f");
    EXPECT_EQ(std::u16string(record->operations->GetWideParameter(record, "path")),
              directory.GetPath());
  }
  // A request whose pointers are null has to fail with an error of its own. IOCTL hands back
  // nothing that is used here, so the error is taken from the directory object.
  BackupRequest request{kRequestBackup, {nullptr, nullptr, 0}, nullptr};
  directory.IOCTL(&request);
  EXPECT_EQ(ChainCodes(TakeFileObjectError(directory)),
            (std::vector<uint32_t>{kFileBackupError, kFileWriteError}));
}

// Backs up `name` of `from` and restores it as `name` in `to`.
void RoundTrip(posix_dir& from, posix_dir& to, const std::u16string& name) {
  MemoryChunkWriter writer;
  // An ASSERT leaves only this helper. The calling test goes on to its own comparisons, which then
  // look at an entry that may be missing.
  ASSERT_FALSE(BackupEntry(from, name, writer).HasError());
  const Common::Error error = RestoreEntry(to, name, writer.chunks);
  ASSERT_FALSE(error.HasError()) << std::hex << error.GetCode();
}

TEST(PosixRestore, EveryEntryTypeSurvivesARoundTrip) {
  TempDir source;
  TempDir target;
  file_testing::WriteFileBytes(source / "file", "file data");
  ASSERT_EQ(setxattr((source / "file").c_str(), "user.a", "1", 1, 0), 0);
  ASSERT_EQ(setxattr((source / "file").c_str(), "user.empty", "", 0, 0), 0);
  chmod((source / "file").c_str(), 0640);
  mkdir((source / "dir").c_str(), 0710);
  // The target does not exist, so a step that followed the link would fail instead of handling the
  // link itself.
  symlink("some/target", (source / "link").c_str());
  mkfifo((source / "fifo").c_str(), 0604);
  ASSERT_EQ(mknod((source / "socket").c_str(), S_IFSOCK | 0600, 0), 0);
  const char* names[] = {"file", "dir", "link", "fifo", "socket"};
  // Done after all entries exist, so creating them cannot disturb the times.
  for (const char* name : names) SetModificationTime(source / name, kModificationMs);

  posix_dir from(source.path());
  posix_dir to(target.path());
  for (const char* name : names) {
    SCOPED_TRACE(name);
    RoundTrip(from, to, FileNameToUtf16(name));
    const struct stat64 original = Lstat(source / name);
    const struct stat64 restored = Lstat(target / name);
    EXPECT_EQ(restored.st_mode, original.st_mode);
    EXPECT_EQ(restored.st_uid, original.st_uid);
    EXPECT_EQ(restored.st_gid, original.st_gid);
    // Directories carry no times; the times of a link itself are not set.
    if (!S_ISDIR(original.st_mode) && !S_ISLNK(original.st_mode)) {
      // The chunk holds milliseconds, so the nanoseconds are cut to milliseconds on both sides
      // before they are compared.
      EXPECT_EQ(restored.st_mtim.tv_sec, original.st_mtim.tv_sec);
      EXPECT_EQ(restored.st_mtim.tv_nsec / 1000000, original.st_mtim.tv_nsec / 1000000);
    }
  }
  EXPECT_EQ(file_testing::ReadFileBytes(target / "file"), "file data");
  EXPECT_EQ(Xattr(target / "file", "user.a"), "1");
  EXPECT_EQ(Xattr(target / "file", "user.empty"), "");
  // readlink writes no zero at the end. The cleared buffer, with one byte held back from the call,
  // supplies it.
  char link[64] = {};
  readlink((target / "link").c_str(), link, sizeof(link) - 1);
  EXPECT_STREQ(link, "some/target");
}

TEST(PosixRestore, ChunkSequencesAndWhatTheyMake) {
  const std::string attributes_file = LittleEndian<uint32_t>(0);
  const std::string attributes_dir = LittleEndian<uint32_t>(0x10);
  // Two 8-byte times, the modification time first. The second is left at zero and is not checked
  // here.
  const std::string times = LittleEndian<int64_t>(kModificationMs) + LittleEndian<int64_t>(0);
  struct Case {
    const char* label;
    std::vector<Chunk> chunks;
    uint32_t flags;
    mode_t type;
    std::string content;
    int64_t modification_ms;  // 0: not checked
  };
  // Each row restores to "e" and must succeed. No chunks at all still make an empty regular file,
  // and a chunk of the unlisted kind 9 is passed over. Attributes of 0x10 make a directory, for
  // which a data chunk has no effect. An entry record of type 3 makes a fifo even when its mode is
  // -1.
  const Case cases[] = {
      {"no chunks", {}, 0, S_IFREG, "", 0},
      {"data and times",
       {ChunkOf(ChunkKind::kAttributes, attributes_file),
        ChunkOf(ChunkKind::kPlainData, "abc"),
        ChunkOf(ChunkKind::kTimes, times),
        ChunkOf(ChunkKind::kEntryRecord, EntryRecord(0, 0100600)),
        ChunkOf(ChunkKind::kExtendedAttributes, AttributeRecord("user.k", "v")),
        ChunkOf(ChunkKind::kInodeFlags, LittleEndian<uint32_t>(0x80000)),
        {9, "ignored"},
        ChunkOf(ChunkKind::kExtraFlags, LittleEndian<uint32_t>(5))},
       0,
       S_IFREG,
       "abc",
       kModificationMs},
      {"times ignored", {ChunkOf(ChunkKind::kTimes, times)}, kRestoreIgnoresTimes, S_IFREG, "", 0},
      {"data of a directory is ignored",
       {ChunkOf(ChunkKind::kAttributes, attributes_dir), ChunkOf(ChunkKind::kPlainData, "abc")},
       0,
       S_IFDIR,
       "",
       0},
      {"security after the entry is ignored",
       {ChunkOf(ChunkKind::kPlainData, "x"), ChunkOf(ChunkKind::kSecurity, "sd")},
       0,
       S_IFREG,
       "x",
       0},
      {"data only",
       {ChunkOf(ChunkKind::kPlainData, "x"), ChunkOf(ChunkKind::kExtendedAttributes, "")},
       0,
       S_IFREG,
       "x",
       0},
      {"fifo without mode",
       {ChunkOf(ChunkKind::kEntryRecord, EntryRecord(3, -1))},
       0,
       S_IFIFO,
       "",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir temp;
    posix_dir directory(temp.path());
    const Common::Error error = RestoreEntry(directory, u"e", c.chunks, c.flags);
    ASSERT_FALSE(error.HasError()) << std::hex << error.GetCode();
    const struct stat64 status = Lstat(temp / "e");
    // Only the type bits are compared, since the permissions may depend on the umask.
    EXPECT_EQ(status.st_mode & S_IFMT, c.type);
    if (c.type == S_IFREG) {
      EXPECT_EQ(file_testing::ReadFileBytes(temp / "e"), c.content);
    }
    if (c.modification_ms != 0) {
      // 1600000000 s * 1000 + 123 ms gives back kModificationMs.
      EXPECT_EQ(status.st_mtim.tv_sec * 1000 + status.st_mtim.tv_nsec / 1000000, c.modification_ms);
    }
    // A mode of -1 has all bits set, so applying it as a real mode would show up here.
    EXPECT_EQ(status.st_mode & 07000, 0u);  // a mode not reported sets no set-id bits
  }
  TempDir temp;
  posix_dir directory(temp.path());
  // The same two attributes come before and after the data. Both chunks must be accepted, and
  // setting an attribute again must not fail. Two records in one chunk also show that reading goes
  // on after the first.
  ASSERT_FALSE(
      RestoreEntry(directory, u"e",
                   {ChunkOf(ChunkKind::kExtendedAttributes,
                            AttributeRecord("user.k", "v") + AttributeRecord("user.l", "w")),
                    ChunkOf(ChunkKind::kPlainData, "x"),
                    ChunkOf(ChunkKind::kExtendedAttributes,
                            AttributeRecord("user.k", "v") + AttributeRecord("user.l", "w"))})
          .HasError());
  EXPECT_EQ(Xattr(temp / "e", "user.k"), "v");
  EXPECT_EQ(Xattr(temp / "e", "user.l"), "w");
}

// Feeds damaged or unsuitable chunks to a restore and checks both the error chain and what is left
// on disk. Only the row that had already made a directory leaves something behind.
TEST(PosixRestore, FailuresRemoveANewFileButKeepANewDirectory) {
  const std::string times = LittleEndian<int64_t>(kModificationMs) + LittleEndian<int64_t>(0);
  const std::string link_record_bytes = LittleEndian<uint16_t>(2) + std::string("ab\0", 3);
  struct Case {
    const char* label;
    std::vector<Chunk> chunks;
    std::vector<uint32_t> codes;
    bool directory_stays;
  };
  // A name of 305 bytes gives a count of 306, above the limit of 256, and a value length of 70000
  // is above 65536. The rows with a bad value length contain no value bytes, so kFileCorrupted
  // proves that the limits are checked before the value is read. Five bytes of a 10-byte header
  // count as kFileEndReached instead. The "bogus" namespace is not on the short list of names that
  // may be skipped.
  const Case cases[] = {
      {"file record after a directory",
       {ChunkOf(ChunkKind::kAttributes, LittleEndian<uint32_t>(0x10)),
        ChunkOf(ChunkKind::kEntryRecord, EntryRecord(0, 0100644))},
       {kFileRecoverError, kFileCorrupted},
       true},
      {"security first",
       {ChunkOf(ChunkKind::kSecurity, "sd")},
       {kFileRecoverError, kFileNotSupported},
       false},
      {"short times",
       {ChunkOf(ChunkKind::kPlainData, "x"), ChunkOf(ChunkKind::kTimes, "1234")},
       {kFileRecoverError, kFileEndReached},
       false},
      {"device without numbers",
       {ChunkOf(ChunkKind::kEntryRecord, EntryRecord(1, 020600))},
       {kFileRecoverError, kFileCorrupted},
       false},
      {"link without target",
       {ChunkOf(ChunkKind::kEntryRecord, EntryRecord(5, 0120777))},
       {kFileRecoverError, kFileCorrupted},
       false},
      {"oversized entry record",
       {ChunkOf(ChunkKind::kEntryRecord, EntryRecord(0, 0100644, std::string(9000, 'x')))},
       {kFileRecoverError, kFileCorrupted},
       false},
      {"link target longer than its record",
       {ChunkOf(ChunkKind::kEntryRecord,
                EntryRecord(5, 0120777, LittleEndian<uint16_t>(9) + std::string("ab\0\0", 4)))},
       {kFileRecoverError, kFileCorrupted},
       false},
      {"unterminated link target",
       {ChunkOf(ChunkKind::kEntryRecord,
                EntryRecord(5, 0120777, LittleEndian<uint16_t>(1) + std::string("abcd", 4)))},
       {kFileRecoverError, kFileCorrupted},
       false},
      {"link target with a zero inside",
       {ChunkOf(
           ChunkKind::kEntryRecord,
           EntryRecord(5, 0120777, LittleEndian<uint16_t>(2) + std::string("a\0\0\0\0\0", 6)))},
       {kFileRecoverError, kFileCorrupted},
       false},
      {"attribute name too long",
       {ChunkOf(ChunkKind::kPlainData, "x"),
        ChunkOf(ChunkKind::kExtendedAttributes,
                AttributeRecord("user." + std::string(300, 'n'), "v"))},
       {kFileRecoverError, kFileCorrupted},
       false},
      {"attribute name without its zero",
       {ChunkOf(ChunkKind::kPlainData, "x"),
        ChunkOf(ChunkKind::kExtendedAttributes,
                LittleEndian<uint16_t>(4) + LittleEndian<int64_t>(1) + "user" + "v")},
       {kFileRecoverError, kFileCorrupted},
       false},
      {"attribute value too long",
       {ChunkOf(ChunkKind::kPlainData, "x"),
        ChunkOf(
            ChunkKind::kExtendedAttributes,
            LittleEndian<uint16_t>(7) + LittleEndian<int64_t>(70000) + std::string("user.k\0", 7))},
       {kFileRecoverError, kFileCorrupted},
       false},
      {"attribute value with a negative length",
       {ChunkOf(ChunkKind::kPlainData, "x"),
        ChunkOf(
            ChunkKind::kExtendedAttributes,
            LittleEndian<uint16_t>(7) + LittleEndian<int64_t>(-1) + std::string("user.k\0", 7))},
       {kFileRecoverError, kFileCorrupted},
       false},
      {"truncated attribute header",
       {ChunkOf(ChunkKind::kPlainData, "x"), ChunkOf(ChunkKind::kExtendedAttributes, "12345")},
       {kFileRecoverError, kFileEndReached},
       false},
      {"attribute of an unknown namespace",
       {ChunkOf(ChunkKind::kPlainData, "x"),
        ChunkOf(ChunkKind::kExtendedAttributes, AttributeRecord("bogus.k", "v"))},
       {kFileRecoverError, kFileNotSupported},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir temp;
    posix_dir directory(temp.path());
    const Common::Error error = RestoreEntry(directory, u"e", c.chunks);
    const std::vector<uint32_t> codes = ChainCodes(error);
    // A chain can have further causes below the expected ones, so only its beginning is compared.
    // This check keeps that range within the vector.
    ASSERT_GE(codes.size(), c.codes.size());
    EXPECT_EQ(std::vector<uint32_t>(codes.begin(), codes.begin() + c.codes.size()), c.codes);
    struct stat64 status;
    // lstat64 also finds a link whose target is missing, so a leftover link would be noticed.
    EXPECT_EQ(lstat64((temp / "e").c_str(), &status) == 0, c.directory_stays);
  }
}

TEST(PosixRestore, CancellationStopsBetweenChunksAndInData) {
  // One small data chunk is restored with three different cancellation points. Each has to end in
  // the same error and leave no file, even though the data is only four bytes.
  for (const uint64_t cancel_after : {0, 1, 2}) {
    SCOPED_TRACE(cancel_after);
    TempDir temp;
    posix_dir directory(temp.path());
    RecordingCallback callback;
    callback.cancel_after = cancel_after;
    const Common::Error error =
        RestoreEntry(directory, u"e", {ChunkOf(ChunkKind::kPlainData, "data")}, 0, &callback);
    EXPECT_EQ(ChainCodes(error), (std::vector<uint32_t>{kFileRecoverError, kFileCanceled}));
    EXPECT_NE(access((temp / "e").c_str(), F_OK), 0);
  }
}

// A 20-byte header of id, a zero field, data size and name size, then the name and the data. The
// size covers the data alone, so a record of 1000 data bytes takes 1020 bytes. The name size is in
// bytes: the UTF-16 "name" counts as 8.
std::string WindowsRecord(uint32_t id, const std::string& name, const std::string& data) {
  return LittleEndian(id) + LittleEndian<uint32_t>(0) +
         LittleEndian<int64_t>(static_cast<int64_t>(data.size())) +
         LittleEndian<uint32_t>(static_cast<uint32_t>(name.size())) + name + data;
}

// The data of a record with id 9 starts with the 8-byte file offset, which its size includes: a
// 4096-byte block is stored as 4104.
std::string SparseBlock(int64_t offset, const std::string& data) {
  return WindowsRecord(9, "", LittleEndian(offset) + data);
}

TEST(PosixRestore, WindowsStreamRecordsPlaceDataAndHoles) {
  constexpr int64_t kMiB = 1 << 20;
  // Shorter than one 4096-byte file system block, so the hole can start at 4096 at the latest.
  const std::string head(1000, 'h');
  const std::string block(4096, 'b');
  struct Case {
    const char* label;
    std::string stream;
    uint32_t code;  // of the cause; 0: success
    int64_t size;
  };
  // The empty block at 2 MiB carries no data and only moves the end of the file. Offsets may not
  // go back: after 1000 bytes of data a block at 10 is corrupt. A bad field gives kFileCorrupted,
  // a stream that stops early kFileEndReached: the cut at 500 leaves 480 of 1000 data bytes, the
  // cut at 25 leaves 5 of 9.
  const Case cases[] = {
      {"data, then a block further on", WindowsRecord(1, "", head) + SparseBlock(kMiB, block), 0,
       kMiB + 4096},
      {"a final empty block extends the file",
       WindowsRecord(1, "", head) + SparseBlock(kMiB, block) + SparseBlock(2 * kMiB, ""), 0,
       2 * kMiB},
      {"other records are skipped with their names",
       WindowsRecord(4, std::string("n\0a\0m\0e\0", 8), "alternate") + WindowsRecord(1, "", head) +
           WindowsRecord(3, "", "security"),
       0, 1000},
      {"a block below the data", WindowsRecord(1, "", head) + SparseBlock(10, "x"), kFileCorrupted,
       0},
      {"a second data record", WindowsRecord(1, "", head) + WindowsRecord(1, "", head),
       kFileCorrupted, 0},
      {"a block shorter than its offset", WindowsRecord(9, "", "1234"), kFileCorrupted, 0},
      {"a negative block offset", SparseBlock(-5, "x"), kFileCorrupted, 0},
      {"a negative size",
       LittleEndian<uint32_t>(1) + LittleEndian<uint32_t>(0) + LittleEndian<int64_t>(-1) +
           LittleEndian<uint32_t>(0),
       kFileCorrupted, 0},
      {"a truncated header", WindowsRecord(1, "", head) + "12345", kFileEndReached, 0},
      {"data shorter than its record", WindowsRecord(1, "", head).substr(0, 500), kFileEndReached,
       0},
      {"a skipped record shorter than it says", WindowsRecord(4, "", "alternate").substr(0, 25),
       kFileEndReached, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir temp;
    posix_dir directory(temp.path());
    const Common::Error error =
        RestoreEntry(directory, u"e", {ChunkOf(ChunkKind::kWindowsStreams, c.stream)});
    if (c.code != 0) {
      const std::vector<uint32_t> codes = ChainCodes(error);
      ASSERT_GE(codes.size(), 2u);
      EXPECT_EQ(codes[0], kFileRecoverError);
      EXPECT_EQ(codes[1], c.code);
      // A failed restore removes the file, even when part of its data had been written. There is
      // no content to look at, so the row ends here.
      EXPECT_NE(access((temp / "e").c_str(), F_OK), 0);
      continue;
    }
    ASSERT_FALSE(error.HasError()) << std::hex << error.GetCode();
    const struct stat64 status = Lstat(temp / "e");
    EXPECT_EQ(status.st_size, c.size);
    const std::string content = file_testing::ReadFileBytes(temp / "e");
    EXPECT_EQ(content.substr(0, 1000), head);
    // Only the rows with a block at 1 MiB are larger than that, so the row with plain data skips
    // the checks for holes.
    if (c.size > kMiB) {
      EXPECT_EQ(content.substr(kMiB, 4096), block);
      const int descriptor = open((temp / "e").c_str(), O_RDONLY);
      EXPECT_LE(lseek(descriptor, 0, SEEK_HOLE), 4096);  // the gap after the head is a hole
      // Searching from 4096 must lead straight to the block at 1 MiB, which shows that the gap was
      // skipped and not filled with zeros. The file system has to support holes for this to work.
      EXPECT_EQ(lseek(descriptor, 4096, SEEK_DATA), kMiB);
      close(descriptor);
    }
  }
}

// A directory where owners cannot be changed, as for a restore without the right.
class OwnerRefusingDir : public posix_dir {
 public:
  using posix_dir::posix_dir;
  // Leaves the error on the object, where callers of a directory look for it, and changes no
  // owner.
  void SetUnixOwner(const char16_t*, uint32_t, uint32_t) override {
    error_ = MakeFileError(TARVO_ERROR_SITE(kTestSite), kFileAccessDenied);
  }
};

TEST(PosixRestore, TheCallersAnswerDecidesAboutAnOwnerThatCannotBeSet) {
  struct Case {
    const char* label;
    bool with_callback;
    int answer;
    bool succeeds;
  };
  // Without a callback the restore carries on, as it does for the answer 2. The answers 0 and 3
  // both make it fail.
  const Case cases[] = {{"no callback keeps the entry", false, 0, true},
                        {"answer 2 keeps the entry", true, 2, true},
                        {"answer 0 fails", true, 0, false},
                        {"answer 3 fails", true, 3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir temp;
    OwnerRefusingDir directory(temp.path());
    RecordingCallback callback;
    callback.answer = c.answer;
    const Common::Error error =
        RestoreEntry(directory, u"e",
                     {ChunkOf(ChunkKind::kPlainData, "x"),
                      ChunkOf(ChunkKind::kEntryRecord, EntryRecord(0, 0100600))},
                     0, c.with_callback ? &callback : nullptr);
    EXPECT_EQ(error.HasError(), !c.succeeds);
    EXPECT_EQ(access((temp / "e").c_str(), F_OK) == 0, c.succeeds);
    if (c.with_callback) {
      // The question is asked once and carries kFileSecurityError, while the error returned on a
      // refusal has kFileAccessDenied, the original reason, as its cause.
      ASSERT_EQ(callback.questions.size(), 1u);
      EXPECT_EQ(callback.questions[0].first, kFileSecurityError);
      EXPECT_EQ(callback.questions[0].second, directory.GetPath() + std::u16string(u"e"));
    }
    if (!c.succeeds) {
      EXPECT_EQ(ChainCodes(error), (std::vector<uint32_t>{kFileRecoverError, kFileAccessDenied}));
    }
  }
}

}  // namespace
