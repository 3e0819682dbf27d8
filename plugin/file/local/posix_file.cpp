/*
 * Carries out file access over one Linux descriptor, from opening and locking to control requests.
 * OpenPosixFile opens, sets close-on-exec, locks the file unless it is shared and only then
 * truncates; a failure at one of these steps closes the descriptor and goes to the caller's error.
 * After that the object keeps failures in its inherited slot, which reads, writes, range locks and
 * control requests check before they start, while seeks and Pread run regardless. Control requests
 * arrive as untyped records and are copied in and, where they have an answer, out again.
 */
#include "plugin/file/local/posix_file.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "platform/kernix/kernix.h"
#include "plugin/file/local/internal/posix_site.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/file/model/file_requests.h"
#include "plugin/file/paths/path_error.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/foundation/system/safe_close.h"

namespace {

// The function name and number are written by hand, not taken from __func__ and __LINE__, so they
// do not change when code moves. One pair may serve two places, as "Seek", 388 does.
#define POSIX_SITE(function, line) TARVO_ERROR_SITE_AT(kPosixSite, function, line)

// A signal's disposition belongs to the whole process, so the flag does too; it is atomic because
// files may be opened on several threads.
std::atomic<bool> file_size_signal_ignored{false};

// A write past the file-size limit must fail with EFBIG instead of ending the process.
void IgnoreFileSizeSignalOnce() {
  // exchange answers the old value, so one caller alone installs SIG_IGN, and a handler the
  // program sets later is not replaced by the next open.
  if (!file_size_signal_ignored.exchange(true)) signal(SIGXFSZ, SIG_IGN);
}

// errno is not a parameter: it must still hold the value of the failed call, so build the error
// before a close or another call that can change it.
Common::Error PosixFileError(const Common::LineTag& site, uint32_t code,
                             const char* path = nullptr) {
  return MakePosixError(site, code, FileErrorText(code), path);
}

// lseek64 on `descriptor`; a failure puts 0x40005 into `slot` and answers 0.
uint64_t SeekDescriptor(int descriptor, off64_t offset, int whence, Common::Error& slot) {
  // Position 0 is also a valid result, so only the slot tells a failure from a seek to the start.
  // Success leaves the slot as it was, pending error included.
  const off64_t result = lseek64(descriptor, offset, whence);
  if (result != -1) return static_cast<uint64_t>(result);
  slot = PosixFileError(POSIX_SITE("Seek", 388), kFileSeekError);
  return 0;
}

// A descriptor fstat cannot read counts as having content, so the truncation still runs and
// reports the failure.
bool HasContent(int descriptor) {
  struct stat64 status;
  return fstat64(descriptor, &status) != 0 || status.st_size != 0;
}

}  // namespace

struct timeval MillisecondsToTimeval(int64_t milliseconds) {
  int64_t seconds = milliseconds / 1000;
  int64_t rest = milliseconds % 1000;
  // C++ division rounds toward zero, so -1500 gives -1 and -500. Borrowing one second makes that
  // -2 s and 500 ms, or 500000 microseconds. -1000 has no rest and stays at -1 s.
  if (rest < 0) {
    seconds -= 1;
    rest += 1000;
  }
  return timeval{static_cast<time_t>(seconds), static_cast<suseconds_t>(rest * 1000)};
}

Common::Error DoLockFileHandle(bool lock, int descriptor, bool exclusive, bool wait,
                               uint64_t offset, uint64_t length) {
  struct flock64 description = {};
  // `exclusive` has no effect on an unlock. A write lock needs a descriptor open for writing, a
  // read lock one open for reading.
  description.l_type = static_cast<short>(lock ? (exclusive ? F_WRLCK : F_RDLCK) : F_UNLCK);
  // Offsets count from the start of the file, so the current position plays no part.
  description.l_whence = SEEK_SET;
  description.l_start = static_cast<off64_t>(offset);
  description.l_len = static_cast<off64_t>(length);
  description.l_pid = 0;
  const int command = wait ? kernix::kSetLockWait64 : kernix::kSetLock64;
  if (LinuxExRangeLock(descriptor, command, &description) != 0) {
    return PosixFileError(POSIX_SITE("DoLockFileHandle", 189), kFileLockFailed);
  }
  return Common::Error();
}

// The descriptor belongs to this function until a posix_file takes it over; each early return
// before that has to close it.
posix_file* OpenPosixFile(const std::string& path, int flags, bool shared, int mode,
                          Common::Error& directory_error) {
  // The truncation waits until the lock is held, so a locked file is not emptied by a refused open.
  const bool truncate = !shared && (flags & O_TRUNC) != 0;
  if (truncate) flags &= ~O_TRUNC;
  // The access modes are values, not separate bits (O_RDONLY is 0), so they are masked out and
  // compared whole.
  const int access = flags & O_ACCMODE;
  if (access == O_WRONLY || access == O_RDWR) IgnoreFileSizeSignalOnce();

  const int descriptor = LinuxExOpen(path.c_str(), flags, mode);
  if (descriptor == -1) {
    directory_error = PosixFileError(POSIX_SITE("Open", 671), kFileOpenError, path.c_str());
    return nullptr;
  }
  // Without this flag a program started through exec would inherit the descriptor and keep the
  // file open.
  if (fcntl(descriptor, F_SETFD, FD_CLOEXEC) != 0) {
    // The error is built before the close, which could overwrite errno.
    directory_error = PosixFileError(POSIX_SITE("Open", 697), kFileOpenError, path.c_str());
    SafeClose(descriptor);
    return nullptr;
  }
  if (!shared) {
    // Writers lock exclusively and readers share, matching what the descriptor permits. Offset 0
    // with length 0 covers the whole file, including what is appended later.
    Common::Error lock_error = DoLockFileHandle(true, descriptor, access != O_RDONLY, false, 0, 0);
    if (lock_error.HasError()) {
      Common::Error denied = MakeFileError(POSIX_SITE("Open", 708), kFileAccessDenied);
      directory_error = SetErrorCause(denied, lock_error);
      LinuxExClose(descriptor);
      return nullptr;
    }
  }
  // From here on the object owns the descriptor, so deleting it is what closes the file on
  // failure.
  auto* file = new posix_file(descriptor, shared);
  // Only a file with content is cut: on ext4, truncating even an empty file to zero marks it for
  // writeback at close, which makes the close of a freshly written file wait for the disk.
  if (truncate && HasContent(descriptor)) {
    file->Truncate(0);
    if (file->HasError()) {
      Common::Error error = PosixFileError(POSIX_SITE("Open", 722), kFileOpenError, path.c_str());
      // The truncation error is moved out of the object before the object is deleted, and becomes
      // the cause of the open error.
      directory_error = SetErrorCause(error, TakeFileObjectError(*file));
      delete file;
      return nullptr;
    }
  }
  // Clears an error an earlier call left with the caller, so an empty error reliably means this
  // open succeeded.
  directory_error = Common::Error();
  return file;
}

// Closing also releases the whole-file lock. A failure of the close is not reported.
posix_file::~posix_file() { LinuxExClose(descriptor_); }

// read(2) may deliver less than asked before the end, so the loop goes on until the buffer is full
// or a read gives 0. With 30 bytes left and 100 asked for, the first round gives 30, the second 0,
// and `done` is 30 without an error. After a failure `done` still counts the bytes already
// delivered.
void posix_file::Read(void* buffer, uint32_t size, uint32_t* done) {
  *done = 0;
  if (HasError() || size == 0) return;
  auto* bytes = static_cast<char*>(buffer);
  while (*done < size) {
    const ssize_t n = read(descriptor_, bytes + *done, size - *done);
    if (n < 0) {
      error_ = PosixFileError(POSIX_SITE("Read", 330), kFileReadError);
      return;
    }
    if (n == 0) return;
    TARVO_SAFE_ASSERT(static_cast<uint64_t>(n) <= size - *done);
    *done += static_cast<uint32_t>(n);
  }
}

// Uses no member but the descriptor and returns its error instead of storing it, which is what
// lets calls run side by side. Keep it free of `error_` and of seeks.
Common::Error posix_file::Pread(void* buffer, uint64_t offset, uint32_t size, uint32_t* done) {
  *done = 0;
  auto* bytes = static_cast<char*>(buffer);
  while (*done < size) {
    const ssize_t n =
        pread64(descriptor_, bytes + *done, size - *done, static_cast<off64_t>(offset + *done));
    if (n < 0) return PosixFileError(POSIX_SITE("Pread", 336), kFileReadError);
    if (n == 0) break;
    TARVO_SAFE_ASSERT(static_cast<uint64_t>(n) <= size - *done);
    *done += static_cast<uint32_t>(n);
  }
  return Common::Error();
}

void posix_file::Write(const void* buffer, uint32_t size, uint32_t* done) {
  *done = 0;
  if (HasError() || size == 0) return;
  const auto* bytes = static_cast<const char*>(buffer);
  while (*done < size) {
    // With a limit of 1000 bytes and 4096 to write, the first round stores 1000 and the second
    // fails with EFBIG, so `done` stays at 1000.
    const ssize_t n = write(descriptor_, bytes + *done, size - *done);
    if (n < 0) {
      // A full disk or the file-size limit: the short count tells the caller.
      if (errno == EFBIG || errno == ENOSPC) return;
      error_ = PosixFileError(POSIX_SITE("Write", 361), kFileWriteError);
      return;
    }
    // No progress and no error: without this return the loop would spin.
    if (n == 0) return;
    TARVO_SAFE_ASSERT(static_cast<uint64_t>(n) <= size - *done);
    *done += static_cast<uint32_t>(n);
  }
}

void posix_file::Flush() {
  if (HasError()) return;
  if (fsync(descriptor_) != 0) error_ = PosixFileError(POSIX_SITE("Flush", 380), kFileWriteError);
}

// The position does not move. Growing fills with zeros, and a write at a position beyond a reduced
// size leaves a gap that reads as zeros.
void posix_file::Truncate(uint64_t size) {
  if (HasError()) return;
  if (ftruncate64(descriptor_, static_cast<off64_t>(size)) != 0) {
    error_ = PosixFileError(POSIX_SITE("Truncate", 429), kFileWriteError);
  }
}

uint64_t posix_file::Seek(uint64_t position) {
  // A position above the signed 64-bit range turns negative in the cast, which lseek64 refuses on
  // an ordinary file.
  return SeekDescriptor(descriptor_, static_cast<off64_t>(position), SEEK_SET, error_);
}

uint64_t posix_file::SeekRel(int64_t distance) {
  return SeekDescriptor(descriptor_, distance, SEEK_CUR, error_);
}

uint64_t posix_file::SeekEnd(int64_t distance) {
  const off64_t result = lseek64(descriptor_, distance, SEEK_END);
  if (result != -1) return static_cast<uint64_t>(result);
  // Only EBADF goes on to the second way, which takes the size from fstat64 and seeks from the
  // start.
  if (errno != EBADF) {
    error_ = PosixFileError(POSIX_SITE("Seek", 388), kFileSeekError);
    return 0;
  }
  struct stat64 status;
  if (fstat64(descriptor_, &status) != 0) {
    error_ = PosixFileError(POSIX_SITE("SeekEnd", 420), kFileSeekError);
    return 0;
  }
  error_ = Common::Error();
  // The unsigned sum wraps, so a negative distance subtracts: size 100 and distance -10 give 90.
  return Seek(static_cast<uint64_t>(status.st_size) + static_cast<uint64_t>(distance));
}

void posix_file::ByteRangeLock(bool lock, bool exclusive, uint64_t offset, uint64_t length,
                               bool wait) {
  // A file that is not shared already holds its whole-file lock. Passing the call on could weaken
  // that lock or, for an unlock, open a hole in it.
  if (HasError() || !shared_) return;
  error_ = DoLockFileHandle(lock, descriptor_, exclusive, wait, offset, length);
}

void posix_file::LockShared(uint64_t offset, uint64_t length, bool wait) {
  ByteRangeLock(true, false, offset, length, wait);
}

void posix_file::LockExclusive(uint64_t offset, uint64_t length, bool wait) {
  ByteRangeLock(true, true, offset, length, wait);
}

void posix_file::Unlock(uint64_t offset, uint64_t length) {
  ByteRangeLock(false, false, offset, length, false);
}

// Finds the disk sector behind the current position. With 4096-byte blocks there are 8 sectors to
// a block; position 10240 is sector 20, so block 2 and sector 4 within it. If that block lies at
// physical block 1000, the answer is sector 8004 with 4 sectors left in the block.
void posix_file::GetSector(void* request) {
  int block_size = 0;
  // A block below 512 bytes would make the sectors per block 0 and the divisions below impossible.
  if (ioctl(descriptor_, FIGETBSZ, &block_size) != 0 || block_size < 512) {
    error_ = PosixFileError(POSIX_SITE("IOCTL", 526), kFileNotSupported);
    return;
  }
  const int64_t sectors_per_block = block_size / 512;
  const int64_t sector = static_cast<int64_t>(lseek64(descriptor_, 0, SEEK_CUR)) / 512;
  int physical = static_cast<int>(sector / sectors_per_block);
  const int64_t within = sector % sectors_per_block;
  // FIBMAP reads the file's block number from `physical` and puts the disk's block number in its
  // place. It needs a privilege, so ordinary users get kFileNotSupported here.
  if (ioctl(descriptor_, FIBMAP, &physical) != 0) {
    error_ = PosixFileError(POSIX_SITE("IOCTL", 546), kFileNotSupported);
    return;
  }
  GetSectorRequest answer;
  std::memcpy(&answer, request, sizeof(answer));
  // FIBMAP answers 0 for a block without a place on disk, such as a hole.
  answer.sector = physical != 0 ? static_cast<uint64_t>(physical * sectors_per_block + within)
                                : kNoPhysicalSector;
  answer.sectors_left = static_cast<uint32_t>(sectors_per_block - within);
  answer.reserved = 0;
  answer.flag = 0;
  std::memcpy(request, &answer, sizeof(answer));
}

void posix_file::IOCTL(void* request) {
  if (HasError()) return;
  switch (GetRequestCode(request)) {
    case kRequestGetSector:
      GetSector(request);
      return;
    case kRequestUnixIoctl: {
      UnixIoctlRequest call;
      std::memcpy(&call, request, sizeof(call));
      // The outcome goes into the record and not the slot, so a failed call does not block later
      // ones. `error_number` is written only when the result is not 0.
      call.result = ioctl(descriptor_, call.command, call.argument);
      if (call.result != 0) call.error_number = errno;
      std::memcpy(request, &call, sizeof(call));
      return;
    }
    case kRequestSetAppend: {
      // F_SETFL replaces the status flags, so the present ones are read first and kept.
      const int flags = fcntl(descriptor_, F_GETFL);
      if (flags == -1 || fcntl(descriptor_, F_SETFL, flags | O_APPEND) == -1) {
        // Saved at once, because building the error could change errno before it is added as the
        // cause.
        const int error_number = errno;
        error_ = InitError(POSIX_SITE("IOCTL", 454), kFileWriteError);
        AddPosixError(error_, error_number);
      }
      return;
    }
    case kRequestGetInodeFlags: {
      FlagsRequest flags;
      std::memcpy(&flags, request, sizeof(flags));
      int value = static_cast<int>(flags.flags);
      if (ioctl(descriptor_, FS_IOC_GETFLAGS, &value) != 0) {
        error_ = PosixFileError(POSIX_SITE("IOCTL", 472), kFileWriteError);
        return;
      }
      flags.flags = static_cast<uint32_t>(value);
      std::memcpy(request, &flags, sizeof(flags));
      return;
    }
    case kRequestSetInodeFlags: {
      FlagsRequest flags;
      std::memcpy(&flags, request, sizeof(flags));
      int value = static_cast<int>(flags.flags);
      // This replaces the whole flag word: to change one flag, get the flags first and send them
      // back altered.
      if (ioctl(descriptor_, FS_IOC_SETFLAGS, &value) != 0) {
        error_ = PosixFileError(POSIX_SITE("IOCTL", 482), kFileWriteError);
      }
      return;
    }
    case kRequestSetFileTimes: {
      FileTimesRequest times;
      std::memcpy(&times, request, sizeof(times));
      // futimes expects the access time first and the modification time second.
      const struct timeval values[2] = {MillisecondsToTimeval(times.access_time),
                                        MillisecondsToTimeval(times.modification_time)};
      if (futimes(descriptor_, values) != 0) {
        error_ = PosixFileError(POSIX_SITE("IOCTL", 447), kFileWriteError);
      }
      return;
    }
    case kRequestDeallocate: {
      DeallocateRequest range;
      std::memcpy(&range, request, sizeof(range));
      int result;
      do {
        result =
            fallocate64(descriptor_, FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE,
                        static_cast<off64_t>(range.offset), static_cast<off64_t>(range.length));
      } while (result != 0 && errno == EINTR);
      if (result != 0) error_ = PosixFileError(POSIX_SITE("IOCTL", 491), kFileWriteError);
      return;
    }
    default:
      file_object::IOCTL(request);
  }
}

// The result is the same object seen through another base, so it lives only as long as `file` and
// must not be deleted separately.
pread_file* LocalPositionalReader(ri_file& file) { return dynamic_cast<posix_file*>(&file); }
