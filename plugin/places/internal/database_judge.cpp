/*
 * Judges whether bytes are a sound SQLite database, cheapest test first: the 100-byte header, then
 * the size it promises against the real one, then the pages. Pages that carry checksums are held
 * to those; for others SQLite itself runs over the bytes, through a small VFS that turns its reads
 * into checked reads of the host's file. Verdicts come back as words, while host errors travel
 * apart: `Read` parks them in a slot that `QuickCheck` rethrows once SQLite has returned. The file
 * to read reaches the VFS through a thread-local pointer, set just before the open and cleared
 * just after.
 */
#include "plugin/places/internal/database_judge.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "plugin/file/model/file_errors.h"
#include "plugin/file/operations/checked_operations.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/utf8.h"
#include "plugin/foundation/text/message_format.h"
#include "plugin/places/database_page_checksums.h"
#include "plugin/streams/crypt/encrypted_block.h"

namespace AppBackup::Detail {
namespace {

constexpr std::uint64_t kJudgeSiteConstant = 0x7A41C9E2058B3D16;
// A macro rather than a function, so that `__LINE__` is the line of its use.
#define TARVO_JUDGE_SITE(function) TARVO_ERROR_SITE_AT(kJudgeSiteConstant, function, __LINE__)

constexpr char kSqliteMagic[] = "SQLite format 3";  // with its NUL, 16 bytes
constexpr char kVfsName[] = "tarvo-judge";

// Bounds are the caller's to check. The cast to unsigned char keeps bytes from 0x80 up from being
// sign-extended: 0x10 0x00 gives 4096.
std::uint32_t BigEndian(std::string_view bytes, std::size_t at, std::size_t size) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < size; ++i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

// SQLite's calls into the entry the judge reads, read-only.
namespace vfs {

// The entry a connection of the judge reads: SQLite sees only what the header promised.
struct JudgedFile {
  // Must stay the first member: SQLite hands back a `sqlite3_file*`, and `Judged` casts it
  // straight to the whole struct.
  sqlite3_file base;
  ri_file* file;
  std::uint64_t size;
  std::optional<Common::Error>* failure;  // the host's first error, thrown once SQLite is done
};

// Handed from `Judge` to the open SQLite makes on the same thread.
thread_local JudgedFile* pending_file = nullptr;

JudgedFile& Judged(sqlite3_file* file) { return *reinterpret_cast<JudgedFile*>(file); }

// Nothing to release: the file is borrowed from the caller, who outlives the connection.
int Close(sqlite3_file*) { return SQLITE_OK; }

// Exceptions must not unwind through SQLite's C frames, so an error is stored and a status code
// returned. With a size of 4096, a read of 100 bytes at 4050 takes 46 from the file, zeroes the
// other 54 and reports a short read.
int Read(sqlite3_file* base, void* buffer, int amount, sqlite3_int64 offset) {
  JudgedFile& judged = Judged(base);
  auto* bytes = static_cast<char*>(buffer);
  const auto start = static_cast<std::uint64_t>(offset);
  const std::uint64_t wanted = static_cast<std::uint64_t>(amount);
  // The test of `start` comes first, as the subtraction would wrap for a read beyond the end.
  const std::uint64_t within = start >= judged.size ? 0 : std::min(wanted, judged.size - start);
  std::uint64_t done = 0;
  try {
    if (within > 0) CheckedSeek(TARVO_JUDGE_SITE("Read"), *judged.file, start);
    while (done < within) {
      const std::uint32_t got =
          CheckedReadUpTo(TARVO_JUDGE_SITE("Read"), *judged.file, bytes + done,
                          static_cast<std::uint32_t>(within - done));
      // The file ended before its promised size; what is missing is handled as a short read below.
      if (got == 0) break;
      done += got;
    }
  } catch (const Common::Error& error) {
    if (!judged.failure->has_value()) *judged.failure = error;
    return SQLITE_IOERR_READ;
  }
  if (done == wanted) return SQLITE_OK;
  // SQLite requires the unread rest of the buffer to be zeroed on a short read.
  std::memset(bytes + done, 0, wanted - done);
  return SQLITE_IOERR_SHORT_READ;
}

int Write(sqlite3_file*, const void*, int, sqlite3_int64) { return SQLITE_READONLY; }
int Truncate(sqlite3_file*, sqlite3_int64) { return SQLITE_READONLY; }
int Sync(sqlite3_file*, int) { return SQLITE_OK; }
int FileSize(sqlite3_file* base, sqlite3_int64* size) {
  *size = static_cast<sqlite3_int64>(Judged(base).size);
  return SQLITE_OK;
}
int Lock(sqlite3_file*, int) { return SQLITE_OK; }
int CheckReservedLock(sqlite3_file*, int* reserved) {
  *reserved = 0;
  return SQLITE_OK;
}
int FileControl(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
int SectorSize(sqlite3_file*) { return 512; }
// Nothing changes it while the judge reads: no journal is looked for, no lock taken.
int DeviceCharacteristics(sqlite3_file*) { return SQLITE_IOCAP_IMMUTABLE; }

sqlite3_io_methods MakeMethods() {
  sqlite3_io_methods methods{};
  // Version 1 tells SQLite that the shared-memory and memory-mapping methods, left null here, are
  // not to be called.
  methods.iVersion = 1;
  methods.xClose = Close;
  methods.xRead = Read;
  methods.xWrite = Write;
  methods.xTruncate = Truncate;
  methods.xSync = Sync;
  methods.xFileSize = FileSize;
  methods.xLock = Lock;
  methods.xUnlock = Lock;
  methods.xCheckReservedLock = CheckReservedLock;
  methods.xFileControl = FileControl;
  methods.xSectorSize = SectorSize;
  methods.xDeviceCharacteristics = DeviceCharacteristics;
  return methods;
}
const sqlite3_io_methods kMethods = MakeMethods();

// The name is ignored: the file is the one pending on this thread. Anything but a main database,
// such as a journal or temporary file, is refused. A null `pMethods` on failure tells SQLite there
// is nothing to close.
int Open(sqlite3_vfs*, const char*, sqlite3_file* file, int flags, int* out_flags) {
  file->pMethods = nullptr;
  if (pending_file == nullptr || (flags & SQLITE_OPEN_MAIN_DB) == 0) return SQLITE_CANTOPEN;
  // Copies the struct into memory SQLite allocated. This overwrites `base` too, so `pMethods` can
  // be set only afterwards.
  Judged(file) = *pending_file;
  pending_file = nullptr;
  file->pMethods = &kMethods;
  if (out_flags != nullptr) *out_flags = SQLITE_OPEN_READONLY;
  return SQLITE_OK;
}
int Delete(sqlite3_vfs*, const char*, int) { return SQLITE_IOERR_DELETE; }
// Reports every path as absent.
int Access(sqlite3_vfs*, const char*, int, int* result) {
  *result = 0;
  return SQLITE_OK;
}
int FullPathname(sqlite3_vfs*, const char* name, int size, char* output) {
  sqlite3_snprintf(size, output, "%s", name);
  return SQLITE_OK;
}
// Randomness, sleep and time are borrowed from the default VFS, which must therefore never be this
// one, or the calls would recurse without end.
sqlite3_vfs& DefaultVfs() { return *sqlite3_vfs_find(nullptr); }
int Randomness(sqlite3_vfs*, int size, char* output) {
  return DefaultVfs().xRandomness(&DefaultVfs(), size, output);
}
int Sleep(sqlite3_vfs*, int microseconds) {
  return DefaultVfs().xSleep(&DefaultVfs(), microseconds);
}
int CurrentTime(sqlite3_vfs*, double* now) { return DefaultVfs().xCurrentTime(&DefaultVfs(), now); }
int LastError(sqlite3_vfs*, int, char*) { return 0; }

sqlite3_vfs MakeVfs() {
  sqlite3_vfs vfs{};
  vfs.iVersion = 1;
  // SQLite allocates this many bytes for each file it opens, and `Open` writes a whole
  // `JudgedFile` there.
  vfs.szOsFile = sizeof(JudgedFile);
  vfs.mxPathname = 512;
  vfs.zName = kVfsName;
  vfs.xOpen = Open;
  vfs.xDelete = Delete;
  vfs.xAccess = Access;
  vfs.xFullPathname = FullPathname;
  vfs.xRandomness = Randomness;
  vfs.xSleep = Sleep;
  vfs.xCurrentTime = CurrentTime;
  vfs.xGetLastError = LastError;
  return vfs;
}

}  // namespace vfs

// SQLite keeps the pointer it is given, hence the static object. The 0 registers it without making
// it the default VFS.
sqlite3_vfs* JudgeVfs() {
  static sqlite3_vfs judge = vfs::MakeVfs();
  static std::once_flag registered;
  std::call_once(registered, [] { sqlite3_vfs_register(&judge, 0); });
  return &judge;
}

struct ConnectionCloser {
  void operator()(sqlite3* connection) const { sqlite3_close_v2(connection); }
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

std::u16string CheckFinds(const char* words) {
  // SQLite quotes the damaged database's own text (a schema's names), which need not be UTF-8:
  // what does not decode shows as U+FFFD rather than failing the judge.
  std::u16string text;
  Utf8ToUtf16Whole(text, words == nullptr ? "" : words);
  return FormatWithArgument(GetMessageText(kMsgDatabaseCheckFinds), text);
}

// SQLite's word on the whole database; empty when it is "ok".
std::optional<std::u16string> QuickCheck(ri_file& file, std::uint64_t size) {
  // Declared before the connection, so it is still alive when the connection closes; SQLite's copy
  // of `judged` points to it.
  std::optional<Common::Error> failure;
  vfs::JudgedFile judged{{}, &file, size, &failure};
  vfs::pending_file = &judged;
  sqlite3* opened = nullptr;
  const int status = sqlite3_open_v2("judged", &opened, SQLITE_OPEN_READONLY, JudgeVfs()->zName);
  // If the open failed before reaching the VFS, the pointer would be left dangling to a local of
  // this call.
  vfs::pending_file = nullptr;
  // SQLite may hand out a connection even when the open fails, and it must be closed all the same.
  std::unique_ptr<sqlite3, ConnectionCloser> connection(opened);
  if (status != SQLITE_OK) {
    if (failure.has_value()) throw *failure;
    return CheckFinds(connection == nullptr ? sqlite3_errstr(status)
                                            : sqlite3_errmsg(connection.get()));
  }
  sqlite3_stmt* prepared = nullptr;
  // The argument 1 ends the check at the first problem found, which is enough for a verdict.
  int step = sqlite3_prepare_v2(connection.get(), "PRAGMA quick_check(1)", -1, &prepared, nullptr);
  std::unique_ptr<sqlite3_stmt, StatementFinalizer> statement(prepared);
  if (step == SQLITE_OK) step = sqlite3_step(statement.get());
  // Asked before SQLite's answer is looked at: a failed host read would otherwise be reported as
  // damage to the database.
  if (failure.has_value()) throw *failure;
  if (step != SQLITE_ROW) return CheckFinds(sqlite3_errmsg(connection.get()));
  const auto* words = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
  if (words != nullptr && std::strcmp(words, "ok") == 0) return std::nullopt;
  return CheckFinds(words);
}

// Words on the first page of the `size` bytes of `file` whose checksum fails; empty when all hold.
std::optional<std::u16string> FindUnsealedPageWords(ri_file& file, std::uint64_t size) {
  const std::optional<std::uint64_t> page = FindUnsealedPage(file, size);
  if (!page.has_value()) return std::nullopt;
  return FormatWithArgument(GetMessageText(kMsgDatabasePageUnsealed),
                            ConvertFromUtf8(std::to_string(*page)));
}

}  // namespace

std::optional<std::uint64_t> DatabaseSizeByHeader(std::string_view head) {
  // The length test also covers the fixed offsets read below, the last of which ends at byte 96.
  if (head.size() < kDatabaseHeaderBytes ||
      head.substr(0, 16) != std::string_view(kSqliteMagic, 16)) {
    return std::nullopt;
  }
  std::uint32_t page_size = BigEndian(head, 16, 2);
  // Two bytes cannot hold 65536, so the format stores it as 1.
  if (page_size == 1) page_size = 65536;
  const bool power_of_two = (page_size & (page_size - 1)) == 0;
  // Write and read versions 1 (rollback) or 2 (WAL); the payload fractions are fixed.
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(head[at]); };
  // The lower bound also rejects 0, which passes the power-of-two test.
  if (page_size < 512 || page_size > 65536 || !power_of_two || byte(18) < 1 || byte(18) > 2 ||
      byte(19) < 1 || byte(19) > 2 || byte(21) != 64 || byte(22) != 32 || byte(23) != 32) {
    return std::nullopt;
  }
  // The page count is current only where the "version-valid-for" number is the change counter.
  const std::uint32_t pages = BigEndian(head, 28, 4);
  if (pages == 0 || BigEndian(head, 92, 4) != BigEndian(head, 24, 4)) return std::nullopt;
  // Widened before multiplying: 2,000,000 pages of 4096 bytes make 8,192,000,000, more than 32
  // bits hold.
  return static_cast<std::uint64_t>(pages) * page_size;
}

std::optional<std::u16string> FindDatabaseDamage(HostArchive& archive, const std::string& entry,
                                                 std::uint64_t size, DatabaseCheck check,
                                                 const StoredContentReader& reader) {
  // Returns before the entry is opened, so with size 0 it need not even exist.
  if (size == 0) return std::nullopt;
  std::shared_ptr<rio_file> stored(archive.OpenNamedEntry(entry, kHostEntryReadOnly));
  if (stored->HasError()) throw TakeFileObjectError(*stored);
  return FindDatabaseDamage(stored, size, check, reader);
}

std::optional<std::u16string> FindDatabaseDamage(const std::shared_ptr<ri_file>& stored,
                                                 std::uint64_t size, DatabaseCheck check,
                                                 const StoredContentReader& reader) {
  if (size == 0) return std::nullopt;
  const Common::LineTag site = TARVO_JUDGE_SITE("FindDatabaseDamage");
  std::shared_ptr<ri_file> file = stored;
  if (reader) {
    try {
      file = reader(stored);
      // From here on `size` is that of the content the reader yields, not of the stored bytes,
      // since the header describes the former.
      size = file->GetSize();
      if (file->HasError()) throw TakeFileObjectError(*file);
    } catch (const Common::Error& error) {
      // The host's own failure is no word on the content.
      if (stored->HasError()) throw TakeFileObjectError(*stored);
      return FormatWithArgument(GetMessageText(kMsgDatabaseContentUnreadable), error.GetText());
    }
    if (size == 0) return std::nullopt;
  }
  std::string head(kDatabaseHeaderBytes, '\0');
  CheckedSeek(site, *file, 0);
  // Cut to what was really read, so a file shorter than the header is reported as having none.
  head.resize(CheckedReadUpTo(site, *file, head.data(), kDatabaseHeaderBytes));
  const std::optional<std::uint64_t> by_header = DatabaseSizeByHeader(head);
  if (!by_header.has_value()) return GetMessageText(kMsgDatabaseNoHeader);
  // A header giving 3 pages of 4096 bytes promises 12288; an entry of 12000 is refused here,
  // before any page is read.
  if (*by_header != size) {
    return FormatWithTwoArguments(GetMessageText(kMsgDatabaseSizeByHeader),
                                  ConvertFromUtf8(std::to_string(*by_header)),
                                  ConvertFromUtf8(std::to_string(size)));
  }
  if (check == DatabaseCheck::kHeader) return std::nullopt;
  // A database that carries page checksums is held to them, page by page in one pass: any page
  // changed since SQLite wrote it fails, values as well as structure. Where its pages are checked
  // as they are read anyway, the header is all that is asked here.
  if (ChecksummedPageSize(head).has_value()) {
    if (check == DatabaseCheck::kWholeUnlessChecksummed) return std::nullopt;
    return FindUnsealedPageWords(*file, size);
  }
  return QuickCheck(*file, size);
}

bool LooksEncrypted(HostArchive& archive, const std::string& entry, std::uint64_t size) {
  namespace crypto = Backup::Streams::Crypto;
  // Also keeps `size - sizeof tail` below from wrapping.
  if (size < kDatabaseHeaderBytes) return false;
  try {
    std::unique_ptr<rio_file> file(archive.OpenNamedEntry(entry, kHostEntryReadOnly));
    if (file->HasError()) return false;
    const Common::LineTag site = TARVO_JUDGE_SITE("LooksEncrypted");
    std::string head(16, '\0');
    CheckedSeek(site, *file, 0);
    head.resize(CheckedReadUpTo(site, *file, head.data(), 16));
    // A readable SQLite header settles it, whatever the last four bytes happen to be.
    if (head == std::string_view(kSqliteMagic, 16)) return false;
    unsigned char tail[4] = {};
    CheckedSeek(site, *file, size - sizeof tail);
    if (CheckedReadUpTo(site, *file, tail, sizeof tail) != sizeof tail) return false;
    // Little-endian: 01 02 03 04 gives 0x04030201. The top byte is widened to unsigned first, so
    // that its shift cannot reach the sign bit of an int.
    const std::uint32_t magic = static_cast<std::uint32_t>(tail[0]) | (tail[1] << 8) |
                                (tail[2] << 16) | (static_cast<std::uint32_t>(tail[3]) << 24);
    return magic == crypto::kTrailerMagic || magic == crypto::kTrailerMagicVersion0;
  } catch (const Common::Error&) {
    return false;
  }
}

}  // namespace AppBackup::Detail
