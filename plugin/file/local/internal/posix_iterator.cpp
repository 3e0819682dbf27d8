/*
 * Reads directory entries and answers questions about them from their lstat status. A query calls
 * `StatusReady`, which runs the derived `StatFile`; the result sits in `status_`, guarded by
 * `status_valid_`. The stream iterator reads the status afresh for each such query, while the
 * single-path one reads it once, in its constructor. A pending error stops `Next` and further
 * status reads, so the end of a stream lasts as long as its error stays in the slot. Names and
 * link data belong to one entry, and `ResetEntry` drops them before the next.
 */
#include "plugin/file/local/internal/posix_iterator.h"

#include <errno.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "plugin/file/local/file_name.h"
#include "plugin/file/local/internal/posix_site.h"
#include "plugin/file/local/internal/the_identifier.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/file/paths/path_error.h"
#include "plugin/foundation/system/module_path.h"

namespace {

// The line is an explicit number, so moving code does not change the site an error reports.
#define POSIX_SITE(function, line) TARVO_ERROR_SITE_AT(kPosixSite, function, line)

constexpr size_t kLinkBufferBytes = 4096;

// tv_nsec counts forward from tv_sec even before 1970, so -5 s with 250000000 ns gives -5000 + 250
// = -4750 ms.
int64_t ToMilliseconds(const struct timespec& time) {
  return static_cast<int64_t>(time.tv_sec) * 1000 + time.tv_nsec / 1000000;
}

uint32_t TypeFromMode(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR:
      return kEntryDirectory;
    case S_IFIFO:
      return kEntryFifo;
    case S_IFCHR:
      return kEntryCharDevice;
    case S_IFBLK:
      return kEntryBlockDevice;
    case S_IFLNK:
      return kEntrySymbolicLink;
    case S_IFSOCK:
      return kEntrySocket;
    default:
      return kEntryRegular;
  }
}

// d_type to an entry type; false when the file system did not tell.
bool TypeFromDirent(unsigned char d_type, uint32_t& type) {
  switch (d_type) {
    case DT_FIFO:
      type = kEntryFifo;
      return true;
    case DT_CHR:
      type = kEntryCharDevice;
      return true;
    case DT_DIR:
      type = kEntryDirectory;
      return true;
    case DT_BLK:
      type = kEntryBlockDevice;
      return true;
    case DT_REG:
      type = kEntryRegular;
      return true;
    case DT_LNK:
      type = kEntrySymbolicLink;
      return true;
    case DT_SOCK:
      type = kEntrySocket;
      return true;
    // DT_UNKNOWN lands here with `type` unwritten, so a caller must test the result before reading
    // it.
    default:
      return false;
  }
}

}  // namespace

void posix_dir::stat_iterator::ResetEntry() {
  name_.clear();
  link_target_.clear();
  link_path_.clear();
  link_state_ = 0;
  status_valid_ = false;
  allocated_valid_ = false;
}

// Success also empties the error slot. For a link, a new read points `link_path_` back at the link
// itself and forgets the earlier target, since `GetLinkTarget` moves that path.
void posix_dir::stat_iterator::DoStat(const std::string& path) {
  if (lstat64(path.c_str(), &status_) != 0) {
    error_ = MakePosixError(POSIX_SITE("DoStat", 1683), kFileReadError,
                            FileErrorText(kFileReadError), path.c_str());
    status_valid_ = false;
    return;
  }
  error_ = Common::Error();
  status_valid_ = true;
  if (S_ISLNK(status_.st_mode)) {
    link_path_ = path;
    link_state_ = 0;
  }
}

bool posix_dir::stat_iterator::StatusReady() {
  StatFile();
  return !HasError() && status_valid_;
}

void posix_dir::stat_iterator::AcquireAllocatedSize() {
  if (HasError() || allocated_valid_) return;
  StatFile();
  if (HasError()) return;
  // st_blocks counts 512-byte units whatever the file system's block size, so 8 blocks are 4096
  // bytes.
  allocated_size_ = static_cast<uint64_t>(status_.st_blocks) * 512;
  allocated_valid_ = true;
}

const char16_t* posix_dir::stat_iterator::GetName() {
  if (name_.empty()) {
    const char* narrow = GetNarrowName();
    if (narrow != nullptr) name_ = FileNameToUtf16(narrow);
  }
  return name_.c_str();
}

// The caller owns the result. The raw bytes include the terminating zero: "ab" is passed as 3
// bytes.
file_identifier* posix_dir::stat_iterator::GetIdentifier() {
  const char* narrow = GetNarrowName();
  if (narrow == nullptr) return nullptr;
  return new the_identifier(GetName(), narrow, std::strlen(narrow) + 1);
}

uint64_t posix_dir::stat_iterator::GetSize() {
  return StatusReady() ? static_cast<uint64_t>(status_.st_size) : 0;
}

uint64_t posix_dir::stat_iterator::GetAllocatedSize() {
  AcquireAllocatedSize();
  return HasError() ? 0 : allocated_size_;
}

uint32_t posix_dir::stat_iterator::GetType() {
  return StatusReady() ? TypeFromMode(status_.st_mode) : 0;
}

int64_t posix_dir::stat_iterator::GetModificationTime() {
  return StatusReady() ? ToMilliseconds(status_.st_mtim) : 0;
}

int64_t posix_dir::stat_iterator::GetChangeTime() {
  return StatusReady() ? ToMilliseconds(status_.st_ctim) : 0;
}

int64_t posix_dir::stat_iterator::GetAccessTime() {
  return StatusReady() ? ToMilliseconds(status_.st_atim) : 0;
}

int32_t posix_dir::stat_iterator::GetUnixMode() {
  return StatusReady() ? static_cast<int32_t>(status_.st_mode) : -1;
}

int32_t posix_dir::stat_iterator::GetUid() {
  return StatusReady() ? static_cast<int32_t>(status_.st_uid) : -1;
}

int32_t posix_dir::stat_iterator::GetGid() {
  return StatusReady() ? static_cast<int32_t>(status_.st_gid) : -1;
}

uint32_t posix_dir::stat_iterator::GetLinkCount() {
  return StatusReady() ? static_cast<uint32_t>(status_.st_nlink) : 1;
}

uint32_t posix_dir::stat_iterator::GetDeviceMajor() {
  return StatusReady() ? major(status_.st_rdev) : 0;
}

uint32_t posix_dir::stat_iterator::GetDeviceMinor() {
  return StatusReady() ? minor(status_.st_rdev) : 0;
}

uint64_t posix_dir::stat_iterator::GetFileId() {
  return StatusReady() ? static_cast<uint64_t>(status_.st_ino) : 0;
}

bool posix_dir::stat_iterator::IsHidden() {
  if (HasError()) return true;
  const char* narrow = GetNarrowName();
  return narrow == nullptr || narrow[0] == '.';
}

// The first call reads the link and moves `link_path_` to the resolved target. While the status is
// not read again, later calls must answer from `link_target_`, because `link_path_` no longer
// names the link.
const char16_t* posix_dir::stat_iterator::GetLinkTarget() {
  if (!StatusReady() || !S_ISLNK(status_.st_mode)) return nullptr;
  if (link_state_ != 0) return link_state_ > 0 ? link_target_.c_str() : nullptr;
  const size_t slash = link_path_.rfind('/');
  if (slash == std::string::npos) return nullptr;
  // A relative target starts at the link's directory: "/d/l" gives "/d", while "/l" keeps its
  // slash and gives "/".
  std::string directory = link_path_.substr(0, slash == 0 ? 1 : slash);
  char content[kLinkBufferBytes];
  // readlink writes no terminating zero, so one byte of the buffer is held back for it.
  const ssize_t length = readlink(link_path_.c_str(), content, kLinkBufferBytes - 1);
  if (length <= 0) {
    link_state_ = -1;
    return nullptr;
  }
  content[length] = 0;
  link_target_ = FileNameToUtf16(content);
  AppendNormalizedPath(directory, content);
  link_path_ = directory;
  ++link_state_;
  return link_target_.c_str();
}

// The added slash lets `StatFile` append a name directly: "/tmp" becomes "/tmp/", while "/" stays
// as it is.
posix_dir::iterator::iterator(const char* path, DIR* stream) : directory_(path), stream_(stream) {
  if (directory_.size() > 1) directory_ += '/';
  Next();
}

posix_dir::iterator::~iterator() { closedir(stream_); }

void posix_dir::iterator::Next() {
  if (HasError()) return;
  ResetEntry();
  for (;;) {
    // readdir64 returns null both at the end and on failure, and leaves errno alone at the end; a
    // value left by an earlier call would pass for a failure.
    errno = 0;
    entry_ = readdir64(stream_);
    if (entry_ == nullptr) {
      error_ = MakePosixError(POSIX_SITE("Next", 1987), kFileEndReached,
                              FileErrorText(kFileEndReached), directory_.c_str());
      return;
    }
    const char* name = entry_->d_name;
    if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) return;
  }
}

const char* posix_dir::iterator::GetNarrowName() {
  return entry_ == nullptr ? nullptr : entry_->d_name;
}

void posix_dir::iterator::StatFile() {
  if (HasError()) return;
  if (entry_ == nullptr) {
    error_ = MakeFileError(POSIX_SITE("StatFile", 1925), kFileReadError);
    return;
  }
  DoStat(directory_ + entry_->d_name);
}

void posix_dir::iterator::AcquireAllocatedSize() {
  if (HasError()) return;
  if (entry_ == nullptr) {
    error_ = MakeFileError(POSIX_SITE("AcquireAllocatedSize", 1937), kFileReadError);
    return;
  }
  stat_iterator::AcquireAllocatedSize();
}

// Until a status has been read, d_type answers without a system call. Afterwards, or when the file
// system left the type unknown, the lstat mode decides.
uint32_t posix_dir::iterator::GetType() {
  uint32_t type;
  if (!HasError() && entry_ != nullptr && !status_valid_ && TypeFromDirent(entry_->d_type, type)) {
    return type;
  }
  return stat_iterator::GetType();
}

posix_dir::self_iterator::self_iterator(const char* path) : path_(path) {
  const size_t slash = path_.rfind('/');
  last_component_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  // "/tmp/" has nothing after its last slash and is named "/"; a path without a slash is its own
  // name.
  if (last_component_.empty()) last_component_ = "/";
  DoStat(path_);
}

void posix_dir::self_iterator::Next() {
  if (!HasError()) error_ = MakeNotSupportedError(POSIX_SITE("Next", 2008));
}

// The constructor made the one status read. If that failed and the slot was cleared since, the
// query reports "not supported" and does not try again.
void posix_dir::self_iterator::StatFile() {
  if (HasError() || status_valid_) return;
  error_ = MakeNotSupportedError(POSIX_SITE("StatFile", 2019));
}
