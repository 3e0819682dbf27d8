/*
 * Plays a host's archive with a plain directory, one file per entry, and lets tests inject
 * failures. OpenNamedEntry notes the open, refuses unfit names and entries set to fail, and
 * returns an EntryFile for the rest. That file calls back into the archive on writes, truncations,
 * exclusive locks and requests, where hooks, remaining room, the kill step and the records are
 * kept under lock_. The archive must therefore outlive the files it opened. The functions at the
 * end prepare and inspect such a directory from outside.
 */
#include "plugin/places/testing/directory_host_archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <utility>

#include "plugin/file/local/posix_file.h"
#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/testing/fake_file.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/places/internal/content_digest.h"
#include "plugin/places/internal/database_list.h"
#include "plugin/places/internal/entry_switch.h"
#include "plugin/places/internal/writer_hold.h"

namespace session_testing {

constexpr std::uint64_t kSiteConstant = 0x4E27B1D9C8035AF6;

// A descriptor of the archive's directory that holds its `flock` until it is closed.
class DirectoryLock {
 public:
  explicit DirectoryLock(int descriptor) : descriptor_(descriptor) {}
  ~DirectoryLock() { close(descriptor_); }
  // A copy would close the same descriptor twice and end the lock while the other object still
  // counts on it.
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

 private:
  int descriptor_;
};

class EntryFile final : public posix_file {
 public:
  EntryFile(int descriptor, DirectoryHostArchive& archive, std::string name,
            std::uint32_t write_limit)
      : posix_file(descriptor, true),
        archive_(archive),
        name_(std::move(name)),
        write_limit_(write_limit) {}

  // The hook for before runs first and the one for after last, so a test can act on either side of
  // a write. The size is cut twice, by the entry's limit and then by the room left: 100 bytes with
  // a limit of 64 and room for 10 write 10, and done lets the caller see it.
  void Write(const void* buffer, std::uint32_t size, std::uint32_t* done) override {
    archive_.RunHook(name_, false);
    if (archive_.read_written_) {
      // Reads each byte of the caller's buffer once.
      unsigned char sum = 0;
      for (std::uint32_t i = 0; i < size; ++i) sum ^= static_cast<const unsigned char*>(buffer)[i];
      // The volatile store keeps the compiler from dropping the loop, whose result is not used
      // otherwise.
      volatile unsigned char kept = sum;
      (void)kept;
    }
    // TakeRoom counts the step before the bytes go out, so a process killed at this step has not
    // written them.
    posix_file::Write(buffer, archive_.TakeRoom(std::min(size, write_limit_)), done);
    archive_.RunHook(name_, true);
  }
  void Truncate(std::uint64_t size) override {
    // Truncations share the step counter with writes, and are likewise counted before they take
    // effect.
    archive_.CountStep();
    posix_file::Truncate(size);
  }
  void LockShared(std::uint64_t offset, std::uint64_t length, bool wait) override {
    Lock(F_RDLCK, offset, length, wait);
  }
  void LockExclusive(std::uint64_t offset, std::uint64_t length, bool wait) override {
    Lock(F_WRLCK, offset, length, wait);
  }
  // Gives up the directory lock too, whichever range is named.
  void Unlock(std::uint64_t offset, std::uint64_t length) override {
    Lock(F_UNLCK, offset, length, false);
    directory_lock_.reset();
  }

  // A request begins with a four-byte code; for HDCH a four-byte value follows at offset 4. memcpy
  // reads both without asking for alignment. HDCH is recorded and goes no further, while other
  // requests pass to the base class.
  void IOCTL(void* request) override {
    std::uint32_t code = 0;
    std::memcpy(&code, request, sizeof code);
    if (code == MakeRequestCode("HDCH")) {
      std::uint32_t value = 0;
      std::memcpy(&value, static_cast<const char*>(request) + 4, sizeof value);
      archive_.RecordHdch(name_, value);
      return;
    }
    posix_file::IOCTL(request);
  }

 private:
  // A file that already holds an error is left as it is. Failures end up in the file's slot and
  // are not thrown.
  void Lock(short type, std::uint64_t offset, std::uint64_t length, bool wait) {
    if (HasError()) return;
    // The zeroing matters: the F_OFD commands require l_pid to be 0.
    struct flock description = {};
    description.l_type = type;
    description.l_whence = SEEK_SET;
    description.l_start = static_cast<off_t>(offset);
    description.l_len = static_cast<off_t>(length);
    // A nonzero lock_errno_ makes the call fail with that errno before a lock is attempted.
    int error_number = archive_.lock_errno_;
    if (error_number == 0) {
      error_number = type == F_WRLCK ? LockDirectory(wait) : 0;
      // These locks belong to the open file and not to the process, so two opens of one entry
      // within a single test conflict as two processes would. The directory is locked first, and
      // only for exclusive locks.
      if (error_number == 0 &&
          fcntl(GetDescriptor(), wait ? F_OFD_SETLKW : F_OFD_SETLK, &description) == 0) {
        return;
      }
      // Saved before the reset below, whose close may change errno.
      if (error_number == 0) error_number = errno;
      if (type == F_WRLCK) directory_lock_.reset();
    }
    // Only a range another open holds is 0x40017: any other failure is no sign of another writer.
    const bool held = error_number == EAGAIN || error_number == EACCES;
    SetFileObjectError(
        *this, InitErrorWithAnsiMessage(
                   TARVO_ERROR_SITE(kSiteConstant), held ? kFileLockFailed : kFileInvalidUsage,
                   ("Cannot lock the entry '" + name_ +
                    "': " + (held ? "another open holds it" : strerror(error_number)) + ".")
                       .c_str()));
  }

  // An exclusive lock of the directory beside the entry's range, unless the archive locks ranges
  // only: removing the entry and creating another ends a range lock, but not this one. 0 or the
  // errno of the failure.
  int LockDirectory(bool wait) {
    // One directory lock serves several ranges. A second flock through a new descriptor would
    // conflict with the first, even from the same file object, and with wait set would not return.
    if (archive_.range_locks_only_ || directory_lock_.has_value()) return 0;
    const int descriptor = open(archive_.directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor == -1) return errno;
    if (flock(descriptor, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
      // Lock recognises a holder by EAGAIN, hence the mapping; the value is taken before close can
      // change it.
      const int error_number = errno == EWOULDBLOCK ? EAGAIN : errno;
      close(descriptor);
      return error_number;
    }
    directory_lock_.emplace(descriptor);
    return 0;
  }

  DirectoryHostArchive& archive_;
  std::string name_;
  std::uint32_t write_limit_;
  std::optional<DirectoryLock> directory_lock_;
};

namespace {

// What the host says of an entry it cannot open: the entry and the cause, in the first line.
Common::Error EntryOpenError(std::uint32_t code, const std::string& name, const char* cause) {
  return InitErrorWithAnsiMessage(TARVO_ERROR_SITE(kSiteConstant), code,
                                  ("Cannot open the entry '" + name + "': " + cause + ".").c_str());
}

// A file of its own with `error` in its slot.
rio_file* FailedEntry(const Common::Error& error) {
  auto* file = new file_testing::FakeFile();
  SetFileObjectError(*file, error);
  return file;
}

// Opens the regular file at `path`: never through a link (a link in the archive would lead the
// save outside it) and never waiting (a FIFO would stall reader and writer); for writing, only a
// file of one link (through a hard link a save would write another archive's file, or a copy
// taken with `cp -al`). -1 with errno set otherwise: EISDIR for a directory, ENXIO for any other
// file that is not a regular one, EMLINK for one of more links.
int OpenRegularFile(const std::string& path, int flags) {
  // With O_NOFOLLOW a link at the end of the path fails with ELOOP. The mode 0600 applies only
  // when flags include O_CREAT.
  const int descriptor =
      open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (descriptor == -1) return -1;
  struct stat status {};
  // Asks the open descriptor and not the path, so the answer is about the very file that was
  // opened. If fstat fails, the zeroed status is neither regular nor a directory and the result is
  // ENXIO.
  const bool regular = fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
  if (!regular || ((flags & O_ACCMODE) != O_RDONLY && status.st_nlink > 1)) {
    const int error = regular ? EMLINK : S_ISDIR(status.st_mode) ? EISDIR : ENXIO;
    close(descriptor);
    // Set after close, which may itself change errno.
    errno = error;
    return -1;
  }
  // Reads and writes of a regular file never wait on O_NONBLOCK; clear it all the same.
  const int status_flags = fcntl(descriptor, F_GETFL);
  if (status_flags != -1) fcntl(descriptor, F_SETFL, status_flags & ~O_NONBLOCK);
  return descriptor;
}

// Covers the values OpenRegularFile sets itself and the ELOOP of O_NOFOLLOW. The strerror text may
// be overwritten by a later call, so it has to be used at once.
const char* OpenFailureText(int error_number) {
  switch (error_number) {
    case ELOOP:
      return "it is a symbolic link";
    case EISDIR:
      return "it is a directory";
    case ENXIO:
      return "it is not a regular file";
    case EMLINK:
      return "it has more than one link (a hard link), and writing it would change the other "
             "names' file too";
    default:
      return strerror(error_number);
  }
}

}  // namespace

// The caller owns the returned file. A failure comes back either as a file with the error in its
// slot or as a throw, depending on the cause and the mode.
rio_file* DirectoryHostArchive::OpenNamedEntry(const std::string& name, std::int32_t mode) {
  // The three bookkeeping entries stay out of the record. Other opens are noted before the checks
  // below, so refused ones appear too.
  if (name != AppBackup::Detail::kWriterLockEntry &&
      name != AppBackup::Detail::kSwitchRecordEntry &&
      name != AppBackup::Detail::kDatabaseListEntry) {
    std::lock_guard<std::mutex> guard(lock_);
    opens_.push_back({name, mode});
  }
  // A slash or a dot name would lead out of the directory, and a zero byte would cut the path
  // short. The explicit length 2 keeps that zero byte in the search set.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string("/\0", 2)) != std::string::npos) {
    return FailedEntry(EntryOpenError(kFileAccessDenied, name, "it is not a plain entry name"));
  }
  // Entries set to fail return their error here, before the file system is touched.
  if (const auto failing = failing_.find(name); failing != failing_.end()) {
    return FailedEntry(InitError(TARVO_ERROR_SITE(kSiteConstant), failing->second));
  }
  const bool read_only = mode == AppBackup::kHostEntryReadOnly;
  // Opening for writing creates a missing entry; opening read-only does not.
  int flags = read_only ? O_RDONLY : O_RDWR | O_CREAT;
  if (!read_only && truncate_) flags |= O_TRUNC;
  const int descriptor = OpenRegularFile(PathOf(name), flags);
  if (descriptor == -1) {
    // Saved at once, because building the messages below may change errno.
    const int error_number = errno;
    // The outer code is the same for each failure here; the cause beneath tells a missing entry
    // from a refused one.
    Common::Error error = EntryOpenError(kFileOpenError, name, OpenFailureText(error_number));
    SetErrorCause(error, InitError(TARVO_ERROR_SITE(kSiteConstant),
                                   error_number == ENOENT ? kFileNotFound : kFileAccessDenied));
    // The slot is used only for read-only opens with missing_in_slot_ set, whatever the errno was.
    if (!read_only || !missing_in_slot_) throw error;
    return FailedEntry(error);
  }
  // Without a limit, UINT32_MAX leaves the size of a write unchanged.
  const auto limit = write_limits_.find(name);
  return new EntryFile(descriptor, *this, name,
                       limit == write_limits_.end() ? UINT32_MAX : limit->second);
}

// UINT64_MAX means unlimited room and is not reduced. With 10 bytes left, a request for 64 gets 10
// and later ones get 0. CountStep runs before the guard because it locks the same mutex, which is
// not recursive.
std::uint32_t DirectoryHostArchive::TakeRoom(std::uint32_t size) {
  CountStep();
  std::lock_guard<std::mutex> guard(lock_);
  const auto taken = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, room_bytes_));
  if (room_bytes_ != UINT64_MAX) room_bytes_ -= taken;
  return taken;
}

// With kill_step_ at 0 nothing is counted. At 3, the third write or truncation ends the process by
// SIGKILL, which runs no destructors or handlers and so resembles a crash.
void DirectoryHostArchive::CountStep() {
  std::lock_guard<std::mutex> guard(lock_);
  if (kill_step_ != 0 && ++steps_ == kill_step_) kill(getpid(), SIGKILL);
}

// The hook is moved out, so it runs once and its own writes do not start it again. It is called
// after lock_ is released, since it may use the archive, which takes that lock.
void DirectoryHostArchive::RunHook(const std::string& name, bool after) {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!hook_ || name != hook_entry_ || after != hook_after_) return;
    hook = std::exchange(hook_, nullptr);
  }
  hook();
}

void DirectoryHostArchive::RecordHdch(const std::string& name, std::uint32_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  hdch_.push_back({name, value});
}

// Hands over the opens noted since the last call and starts an empty record.
std::vector<DirectoryHostArchive::Open> DirectoryHostArchive::TakeOpens() {
  std::lock_guard<std::mutex> guard(lock_);
  return std::exchange(opens_, {});
}

std::vector<DirectoryHostArchive::HdchRequest> DirectoryHostArchive::TakeHdchRequests() {
  std::lock_guard<std::mutex> guard(lock_);
  return std::exchange(hdch_, {});
}

// The digests come from the entry's shadow file, while size is taken from the caller and not
// compared with it. A missing shadow, or a name with a slash, gives the digest of empty content.
AppBackup::Detail::SwitchedEntry DigestedEntry(const std::string& directory,
                                               const std::string& name, std::uint64_t size) {
  AppBackup::Detail::SwitchedEntry entry{name, size};
  std::ifstream shadow(directory + "/" + AppBackup::Detail::ShadowEntryName(name),
                       std::ios::binary);
  std::string content;
  if (shadow && name.find('/') == std::string::npos) {
    content.assign(std::istreambuf_iterator<char>(shadow), std::istreambuf_iterator<char>());
  }
  AppBackup::Detail::ContentDigest digest;
  digest.Update(content.data(), content.size());
  entry.head_digest = digest.head();
  entry.digest = digest.whole();
  return entry;
}

// The shadows must be written beforehand, as their digests go into the record. An existing record
// is replaced, and the temporary stream is closed before the function returns, so the record can
// be read straight away.
void WriteSwitchRecord(const std::string& directory,
                       const std::vector<std::pair<std::string, std::uint64_t>>& entries) {
  std::vector<AppBackup::Detail::SwitchedEntry> switched;
  for (const auto& [name, size] : entries) switched.push_back(DigestedEntry(directory, name, size));
  std::ofstream(directory + "/" + AppBackup::Detail::kSwitchRecordEntry, std::ios::binary)
      << AppBackup::Detail::EncodeSwitchRecord(switched);
}

// A directory that cannot be opened gives an empty list, just as an empty one does. Names come
// without their path, and subdirectories are listed but not entered.
std::vector<std::string> ListDirectory(const std::string& path) {
  std::vector<std::string> names;
  DIR* directory = opendir(path.c_str());
  if (directory == nullptr) return names;
  while (const dirent* entry = readdir(directory)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(directory);
  return names;
}

}  // namespace session_testing
