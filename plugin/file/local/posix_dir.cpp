/*
 * Carries out directory operations on a path string with POSIX calls. Names, iterators and
 * identifiers are usually turned into a full path by the FormPath overloads, which meet in
 * JoinPath, and the operation then runs its system call or builds a new object on that path.
 * System call failures are stored in error_ instead of being thrown, so a caller must look at the
 * slot before a further operation overwrites it. JoinPath empties the slot on success, which means
 * an operation has to record its own failure after its paths are formed. IOCTL unpacks request
 * structures and hands them to the private handlers or to the backup functions.
 */
#include "plugin/file/local/posix_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "plugin/file/local/dir_watcher.h"
#include "plugin/file/local/file_name.h"
#include "plugin/file/local/internal/posix_iterator.h"
#include "plugin/file/local/internal/posix_site.h"
#include "plugin/file/local/internal/the_identifier.h"
#include "plugin/file/local/posix_backup.h"
#include "plugin/file/local/posix_file.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/file/model/file_requests.h"
#include "plugin/file/paths/path_error.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/foundation/system/module_path.h"

namespace {

// The line is an argument and not __LINE__, so the reported site stays the same when code is
// moved.
#define POSIX_SITE(function, line) TARVO_ERROR_SITE_AT(kPosixSite, function, line)

constexpr int kDefaultFileMode = 0644;
// mkdir removes the umask bits from this value: with umask 027, 0755 becomes 0750.
constexpr int kDefaultDirectoryMode = 0755;
// A working directory that does not fit, terminator included, makes getcwd fail, and
// OpenCurrentDirectory then falls back to "/".
constexpr size_t kWorkingDirectoryBytes = 4096;

// The message text is derived from `code`, so callers pass just the code and the paths involved.
// `path2` is for calls with two paths, such as rename and link.
Common::Error PosixError(const Common::LineTag& site, uint32_t code, const char* path1,
                         const char* path2 = nullptr) {
  return MakePosixError(site, code, FileErrorText(code), path1, path2);
}

// Gives null for a null identifier, for one of another kind and for one without a raw name, so
// callers need a single test. The bytes are reinterpreted, not converted or copied.
const char* NarrowNameOf(const file_identifier* id) {
  const auto* local = dynamic_cast<const the_identifier*>(id);
  if (local == nullptr || local->GetRaw() == nullptr) return nullptr;
  return reinterpret_cast<const char*>(local->GetRaw());
}

struct FileSystemName {
  uint32_t magic;
  const char* name;
};

// Several magic numbers may share a name: 0xEF51, 0xEF53 and 0x137D all give "ext2". Names are
// kept in lower case here, and GetFileSystemType converts them to upper case for its answer.
constexpr FileSystemName kFileSystemNames[] = {
    {0xADF5, "adfs"},         {0xADFF, "affs"},          {0x42465331, "befs"},
    {0x1BADFACE, "bfs"},      {0x9123683E, "btrfs"},     {0xFF534D42, "cifs"},
    {0x73757245, "coda"},     {0x12FF7B7, "coh"},        {0x28CD3D45, "cramfs"},
    {0x1373, "devfs"},        {0x414A53, "efs"},         {0xEF51, "ext2"},
    {0xEF53, "ext2"},         {0x137D, "ext2"},          {0x4244, "hfs"},
    {0xF995E849, "hpfs"},     {0x958458F6, "hugetlbfs"}, {0x9660, "isofs"},
    {0x72B6, "jffs2"},        {0x3153464A, "jfs"},       {0x137F, "minix"},
    {0x138F, "minix"},        {0x2468, "minix"},         {0x2478, "minix"},
    {0x564C, "ncpfs"},        {0x6969, "nfs"},           {0x5346544E, "ntfs"},
    {0x9FA1, "openprom"},     {0x9FA0, "procfs"},        {0x002F, "qnx4fs"},
    {0x52654973, "reiserfs"}, {0x7275, "romfs"},         {0x517B, "smbfs"},
    {0x12FF7B5, "sysvfs"},    {0x12FF7B6, "sysvfs"},     {0x1021994, "tmpfs"},
    {0x15013346, "udf"},      {0x11954, "ufs"},          {0x9FA2, "usbfs"},
    {0x4D44, "vfat"},         {0xA501FCF5, "vxfs"},      {0x12FF7B4, "xenix"},
    {0x58465342, "xfs"},      {0x12FD16D, "xiafs"},
};

}  // namespace

// The result points to a string literal, so it stays valid for the whole run and must not be
// freed. It is never null, which lets GetFileSystemType copy it without a test.
const char* GetFileSystemName(uint32_t magic) {
  for (const FileSystemName& entry : kFileSystemNames) {
    if (entry.magic == magic) return entry.name;
  }
  return "";
}

posix_dir* OpenCurrentDirectory() {
  // Read once: a later change of the working directory is not seen.
  static const std::string working_directory = [] {
    char buffer[kWorkingDirectoryBytes] = {};
    return std::string(getcwd(buffer, sizeof(buffer)) != nullptr ? buffer : "/");
  }();
  // The constructor takes its path by value, so each directory owns a copy of the shared static
  // string.
  return new posix_dir(working_directory);
}

posix_dir::~posix_dir() {
  // Inside a destructor this virtual call runs posix_dir's own version, even for a derived object.
  // path_ and the other members still exist here, as they are destroyed after the body.
  if (notification_ != nullptr) EnableNotification(nullptr);
}

// Testing the size leaves "/" as it is instead of making "//", and keeps an empty path from
// turning into the root. "/tmp" becomes "/tmp/".
std::string posix_dir::PathWithSeparator() const { return path_.size() > 1 ? path_ + '/' : path_; }

// All FormPath overloads end here, and `line` tells their errors apart. On failure `path` is left
// untouched. Success means that the path was built, not that the entry exists.
bool posix_dir::JoinPath(const char* narrow, int32_t line, std::string& path) {
  if (narrow == nullptr) {
    error_ = MakeFileError(POSIX_SITE("GetPath", line), kFileOpenError);
    return false;
  }
  path = path_;
  AppendNormalizedPath(path, narrow);
  error_ = Common::Error();
  return true;
}

// An empty `name` is passed on as an empty string and joined as such; a null pointer stands for a
// failed conversion.
bool posix_dir::FormPath(const char16_t* name, std::string& path) {
  const std::string narrow = Utf16ToFileName(name);
  // A name the file-name encoding cannot hold must not collapse into the directory itself.
  return JoinPath(narrow.empty() && name[0] != 0 ? nullptr : narrow.c_str(), 1076, path);
}

// A null iterator, one of another kind and one holding an error all end as a null name, which
// JoinPath refuses. The narrow name is used directly, so it takes no detour through UTF-16, and it
// is joined to this object's path.
bool posix_dir::FormPath(i_dir::iterator* it, std::string& path) {
  auto* local = dynamic_cast<stat_iterator*>(it);
  return JoinPath(local == nullptr || local->HasError() ? nullptr : local->GetNarrowName(), 1076,
                  path);
}

bool posix_dir::FormPath(const file_identifier* id, std::string& path) {
  return JoinPath(NarrowNameOf(id), 1090, path);
}

// error_ is set in both failing cases, so callers can return at once. They choose the code for the
// empty path, while a name that cannot be converted keeps the code JoinPath gave it.
bool posix_dir::FormEntryPath(const char16_t* name, std::string& path,
                              const Common::LineTag& empty_site, uint32_t empty_code) {
  if (!FormPath(name, path)) return false;
  if (!path.empty()) return true;
  error_ = MakeFileError(empty_site, empty_code);
  return false;
}

posix_file* posix_dir::Open(const std::string& path, int flags, bool shared, int mode) {
  return OpenPosixFile(path, flags, shared, mode, error_);
}

// The type of `entry` selects the FormPath overload, so the nine open methods share one body and
// differ in their flags. Null is returned with error_ already set when the path cannot be formed.
template <typename Entry>
rio_file* posix_dir::OpenEntry(Entry entry, int flags, bool shared) {
  std::string path;
  if (!FormPath(entry, path)) return nullptr;
  // The mode matters for O_CREAT, which none of the callers passes, so 0 is enough.
  return Open(path, flags, shared, 0);
}

rio_file* posix_dir::OpenI(const char16_t* name, bool shared) {
  return OpenEntry(name, O_RDONLY, shared);
}
rio_file* posix_dir::OpenI(i_dir::iterator* it, bool shared) {
  return OpenEntry(it, O_RDONLY, shared);
}
rio_file* posix_dir::OpenI(const file_identifier* id, bool shared) {
  return OpenEntry(id, O_RDONLY, shared);
}
// The flags of the OpenO and OpenIO methods hold neither O_CREAT nor O_TRUNC; making or emptying a
// file is left to Create.
rio_file* posix_dir::OpenO(const char16_t* name, bool shared) {
  return OpenEntry(name, O_WRONLY, shared);
}
rio_file* posix_dir::OpenO(i_dir::iterator* it, bool shared) {
  return OpenEntry(it, O_WRONLY, shared);
}
rio_file* posix_dir::OpenO(const file_identifier* id, bool shared) {
  return OpenEntry(id, O_WRONLY, shared);
}
rio_file* posix_dir::OpenIO(const char16_t* name, bool shared) {
  return OpenEntry(name, O_RDWR, shared);
}
rio_file* posix_dir::OpenIO(i_dir::iterator* it, bool shared) {
  return OpenEntry(it, O_RDWR, shared);
}
rio_file* posix_dir::OpenIO(const file_identifier* id, bool shared) {
  return OpenEntry(id, O_RDWR, shared);
}

rio_file* posix_dir::Create(const char16_t* name, bool shared, const access_rights* rights) {
  std::string path;
  if (!FormPath(name, path)) return nullptr;
  const int mode = rights != nullptr ? static_cast<int>(rights->permissions) : kDefaultFileMode;
  // O_TRUNC empties a file that already exists, and open applies the mode just to a newly made
  // one.
  posix_file* file = Open(path, O_RDWR | O_CREAT | O_TRUNC, shared, mode);
  // An open failure is reported as a create failure with the open error as its cause. Other codes
  // pass unchanged, and so does a name that could not be joined, because that case has already
  // returned. The old error_ is read by SetErrorCause before the assignment replaces it.
  if (error_.GetCode() == kFileOpenError) {
    Common::Error created = MakeFileError(POSIX_SITE("Create", 810), kFileCreateError);
    error_ = SetErrorCause(created, error_);
  }
  return file;
}

// No system call is made, so a child of an absent directory can be made too. The caller owns the
// result, which shares no state with this object.
template <typename Entry>
rio_dir* posix_dir::OpenChild(Entry entry) {
  std::string path;
  if (!FormPath(entry, path)) return nullptr;
  return new posix_dir(std::move(path));
}

rio_dir* posix_dir::OpenDir(const char16_t* name) { return OpenChild(name); }
rio_dir* posix_dir::OpenDir(i_dir::iterator* it) { return OpenChild(it); }
rio_dir* posix_dir::OpenDir(const file_identifier* id) { return OpenChild(id); }
// The copy is built from the path alone, so it starts without change notification.
rio_dir* posix_dir::Clone() { return OpenDir(u"."); }

// Splits at the last "/" and moves `path` on to the remaining name: for "a/b/c.txt" the slash is
// at 3, the directory opened is "a/b/" and `path` then points to "c.txt". Without a slash this
// directory is opened and `path` stays. `path` must not be null.
rio_dir* posix_dir::OpenParentDir(const char16_t*& path) {
  const std::u16string_view text(path);
  const size_t slash = text.rfind(u'/');
  if (slash == std::u16string_view::npos) return OpenDir(u".");
  // The slash is kept so that "/etc" gives "/"; cutting it off would leave an empty name, which
  // does not lead to the root.
  const std::u16string parent(text.substr(0, slash + 1));
  rio_dir* directory = OpenDir(parent.c_str());
  // Moved on success alone, so after a failure the caller still has the full text.
  if (directory != nullptr) path += slash + 1;
  return directory;
}

rio_dir* posix_dir::OpenSpecialDir(uint32_t kind) {
  switch (kind) {
    case 143:
      return new posix_dir("/var/lib");
    case 144:
    case 145: {
      const char* home = getenv("HOME");
      // A relative HOME would make the result depend on the working directory.
      if (home == nullptr || home[0] != '/') {
        error_ = MakeFileError(POSIX_SITE("OpenSpecialDir", 883), kFileOpenError);
        return nullptr;
      }
      return new posix_dir(home);
    }
    case 149:
      return new posix_dir("/tmp");
    case 156:
      return new posix_dir("/var/log");
    default:
      error_ = MakeNotSupportedError(POSIX_SITE("OpenSpecialDir", 893));
      return nullptr;
  }
}

// The non-throwing new turns lack of memory into null, which GetIterator reports through error_.
// When null is returned, the stream still belongs to the caller.
posix_dir::iterator* posix_dir::CreateIterator(const char* path, DIR* stream) {
  return new (std::nothrow) iterator(path, stream);
}

posix_dir::self_iterator* posix_dir::CreateEntryIterator(const char* path) {
  return new (std::nothrow) self_iterator(path);
}

i_dir::iterator* posix_dir::GetIterator() {
  DIR* stream = opendir(path_.c_str());
  if (stream == nullptr) {
    error_ = PosixError(POSIX_SITE("GetIterator", 983), kFileOpenError, path_.c_str());
    return nullptr;
  }
  iterator* it = CreateIterator(path_.c_str(), stream);
  if (it == nullptr) {
    // No iterator has taken the stream over, so it would leak if it were not closed here.
    closedir(stream);
    error_ = MakeFileError(POSIX_SITE("GetIterator", 990), kFileNoMemory);
    return nullptr;
  }
  error_ = Common::Error();
  return it;
}

// Shared by the three single-entry iterator methods; `no_iterator_line` keeps their allocation
// errors apart.
i_dir::iterator* posix_dir::MakeEntryIterator(const std::string& path, int32_t no_iterator_line) {
  self_iterator* it = CreateEntryIterator(path.c_str());
  if (it == nullptr) {
    error_ = MakeFileError(POSIX_SITE("GetIterator", no_iterator_line), kFileNoMemory);
    return nullptr;
  }
  // A constructor cannot return an error, so it is collected from the new iterator. This must come
  // before the delete, and an iterator that failed is never handed out.
  error_ = TakeFileObjectError(*it);
  if (HasError()) {
    delete it;
    return nullptr;
  }
  return it;
}

i_dir::iterator* posix_dir::GetIterator(const char16_t* name) {
  std::string path;
  if (!FormEntryPath(name, path, POSIX_SITE("GetIterator", 1003), kFileOpenError)) return nullptr;
  return MakeEntryIterator(path, 1009);
}

// Unlike the overload for names, this appends the identifier's bytes without AppendNormalizedPath:
// "/srv" and "a" give "/srv/a", and a leading "/" in the name does not replace the directory.
i_dir::iterator* posix_dir::GetIterator(const file_identifier* id) {
  const char* narrow = NarrowNameOf(id);
  if (narrow == nullptr) {
    error_ = MakeFileError(POSIX_SITE("GetIterator", 1025), kFileOpenError);
    return nullptr;
  }
  return MakeEntryIterator(PathWithSeparator() + narrow, 1035);
}

i_dir::iterator* posix_dir::GetSelfIterator() { return MakeEntryIterator(path_, 1052); }

// Converted on the first call and then kept, so the pointer belongs to this object and must not
// outlive it. An empty result does not count as cached and is converted again next time.
const char16_t* posix_dir::GetPath() {
  if (wide_path_.empty()) wide_path_ = FileNameToUtf16(PathWithSeparator().c_str());
  return wide_path_.c_str();
}

// Returns 0 for the same path, 1 when `other` lies below this directory and 2 otherwise, also when
// `other` is the parent. The texts alone are compared, so links are not resolved. From "/srv",
// "/srv/a" gives 1 but "/srvx" gives 2, since its character at index 4 is not a separator.
int posix_dir::CompareDir(const i_dir* other) {
  if (other == nullptr) return 2;
  if (other == this) return 0;
  const auto* local = dynamic_cast<const posix_dir*>(other);
  if (local == nullptr) return 2;
  const std::string& p = path_;
  const std::string& q = local->path_;
  const size_t n = p.size();
  const size_t m = q.size();
  if (m < n || q.compare(0, n, p) != 0) return 2;
  if (m == n) return 0;
  // The longer path has passed the tests above, so q[n] exists, and testing n == 0 first protects
  // q[n - 1]. The q[n - 1] test serves "/": for "/srv" n is 1 and q[0] is the separator.
  if (n == 0 || q[n - 1] == '/' || q[n] == '/') return 1;
  return 2;
}

int posix_dir::CompareIdentifiers(const file_identifier* a, const file_identifier* b) {
  const char* first = NarrowNameOf(a);
  const char* second = NarrowNameOf(b);
  if (first == nullptr || second == nullptr) {
    // Two identifiers without a usable name are equal, and one without sorts before one with a
    // name, so the order stays consistent.
    return first == second ? 0 : (first == nullptr ? -1 : 1);
  }
  return std::strcmp(first, second);
}

void posix_dir::GetDriveSize(uint64_t* total, uint64_t* free, uint64_t* available) {
  *total = *free = *available = 0;
  struct statfs64 status;
  if (statfs64(path_.c_str(), &status) != 0) {
    error_ = PosixError(POSIX_SITE("GetDriveSize", 1154), kFileReadError, path_.c_str());
    return;
  }
  // statfs64 succeeded here, so errno says nothing about this case and the error is built without
  // it. A zero block size would otherwise pass as a drive of size 0.
  if (status.f_bsize == 0) {
    error_ = MakeTwoPathError(POSIX_SITE("GetDriveSize", 1161), kFileReadError,
                              FileErrorText(kFileReadError), path_.c_str(), nullptr);
    return;
  }
  error_ = Common::Error();
  // The counts are in blocks: 2,000,000 blocks of 4096 bytes give 8,192,000,000 bytes. f_bavail
  // leaves out blocks reserved for privileged processes, so *available can be below *free.
  const uint64_t block = static_cast<uint64_t>(status.f_bsize);
  *total = block * status.f_blocks;
  *free = block * status.f_bfree;
  *available = block * status.f_bavail;
}

// DirWatcher is a friend and works on this object directly. A null callback ends the watch, as in
// the destructor.
void posix_dir::EnableNotification(dir_notification* callback) {
  DirWatcher::Enable(*this, callback);
}

void posix_dir::Renotify() { DirWatcher::Renotify(*this); }

namespace {

// The codes and lines of one entry-changing system call.
struct EntryChange {
  const char* function;
  uint32_t code;
  // Reported when the path is empty and the call is not made; failure_line is for a call that ran
  // and failed.
  int32_t empty_line;
  int32_t failure_line;
};

// Runs `call` on `path` and sets `slot` to the outcome.
template <typename Call>
void ChangeEntry(Common::Error& slot, const EntryChange& change, const std::string& path,
                 Call call) {
  // `call` must follow the system call convention of returning 0 on success. It runs at most once
  // and before this function returns, so the callers' lambdas may capture local variables by
  // reference.
  if (path.empty()) {
    slot = MakeFileError(POSIX_SITE(change.function, change.empty_line), change.code);
  } else if (call() != 0) {
    slot = PosixError(POSIX_SITE(change.function, change.failure_line), change.code, path.c_str());
  } else {
    slot = Common::Error();
  }
}

}  // namespace

void posix_dir::Remove(const char16_t* name) {
  std::string path;
  if (!FormPath(name, path)) return;
  // unlink removes a symbolic link itself, not its target, and refuses directories, which need
  // RemoveDir.
  ChangeEntry(error_, {"Remove", kFileDeleteError, 906, 908}, path,
              [&] { return unlink(path.c_str()); });
}

void posix_dir::RemoveDir(const char16_t* name) {
  std::string path;
  if (!FormPath(name, path)) return;
  // rmdir fails on a directory that still has entries; nothing is removed recursively.
  ChangeEntry(error_, {"RemoveDir", kFileDeleteError, 955, 957}, path,
              [&] { return rmdir(path.c_str()); });
}

void posix_dir::CreateDir(const char16_t* name, const access_rights* rights) {
  std::string path;
  if (!FormPath(name, path)) return;
  const mode_t mode = rights != nullptr ? rights->permissions : kDefaultDirectoryMode;
  // mkdir makes one level: the parent must exist, and an entry that is already there is an error.
  ChangeEntry(error_, {"CreateDir", kFileCreateError, 934, 944}, path,
              [&] { return mkdir(path.c_str(), mode); });
}

void posix_dir::SetUnixOwner(const char16_t* name, uint32_t uid, uint32_t gid) {
  std::string path;
  if (!FormEntryPath(name, path, POSIX_SITE("SetUnixOwner", 1322), kFileOpenError)) return;
  // An id of 0xFFFFFFFF becomes -1, which lchown takes as "leave unchanged". Linux may clear the
  // set-user-ID and set-group-ID bits here, so a caller that sets both should set the permissions
  // afterwards.
  if (lchown(path.c_str(), uid, gid) != 0) {
    error_ = PosixError(POSIX_SITE("SetUnixOwner", 1324), kFileAccessDenied, path.c_str());
    return;
  }
  error_ = Common::Error();
}

void posix_dir::Rename(const char16_t* from, const char16_t* to) {
  std::string from_path;
  std::string to_path;
  // The second path is not formed if the first fails, so error_ keeps the first failure.
  if (!FormPath(from, from_path) || !FormPath(to, to_path)) return;
  if (from_path.empty() || to_path.empty()) {
    error_ = MakeFileError(POSIX_SITE("Rename", 921), kFileRenameError);
    return;
  }
  // rename replaces an existing target file and fails when the two paths are on different file
  // systems.
  if (rename(from_path.c_str(), to_path.c_str()) != 0) {
    error_ =
        PosixError(POSIX_SITE("Rename", 923), kFileRenameError, from_path.c_str(), to_path.c_str());
    return;
  }
  error_ = Common::Error();
}

void posix_dir::SetAccessRights(const char16_t* name, const access_rights* rights) {
  if (rights == nullptr) {
    TARVO_SAFE_ASSERT(rights != nullptr);
    error_ = MakeFileError(POSIX_SITE("SetAccessRights", 964), kFileInvalidUsage);
    return;
  }
  SetUnixPermissions(name, rights->permissions);
}

void posix_dir::SetUnixPermissions(const char16_t* name, uint32_t mode) {
  std::string path;
  if (!FormEntryPath(name, path, POSIX_SITE("SetUnixPermissions", 1338), kFileOpenError)) return;
  struct stat64 status;
  // lstat64 looks at the entry itself; stat64 would follow a link, and the test below could never
  // find one.
  if (lstat64(path.c_str(), &status) != 0) {
    error_ = PosixError(POSIX_SITE("SetUnixPermissions", 1344), kFileReadError, path.c_str());
    return;
  }
  // chmod would follow the link and change its target.
  if (S_ISLNK(status.st_mode)) {
    error_ = MakeNotSupportedError(POSIX_SITE("SetUnixPermissions", 1346));
    return;
  }
  if (chmod(path.c_str(), mode) != 0) {
    error_ = PosixError(POSIX_SITE("SetUnixPermissions", 1348), kFileAccessDenied, path.c_str());
    return;
  }
  error_ = Common::Error();
}

void posix_dir::CreateDeviceNode(const char16_t* name, uint32_t type, uint32_t mode,
                                 uint32_t major_number, uint32_t minor_number) {
  std::string path;
  if (!FormEntryPath(name, path, POSIX_SITE("CreateDeviceNode", 1393), kFileCreateError)) return;
  static constexpr mode_t kTypeBits[] = {S_IFREG, S_IFCHR, S_IFBLK, S_IFIFO, S_IFSOCK};
  // `type` indexes the table in the order regular file, character device, block device, FIFO,
  // socket, so 5 and above must be refused before the lookup.
  if (type >= std::size(kTypeBits)) {
    error_ = MakeFileError(POSIX_SITE("CreateDeviceNode", 1419), kFileCreateError);
    return;
  }
  // File type bits in `mode` are dropped so that they cannot mix with the chosen type: mode
  // 0100644 with type 1 gives 0644 and then 0020644.
  const mode_t node_mode = (static_cast<mode_t>(mode) & ~S_IFMT) | kTypeBits[type];
  // The device number matters for character and block devices; mknod ignores it for the other
  // types.
  if (mknod(path.c_str(), node_mode, makedev(major_number, minor_number)) != 0) {
    error_ = PosixError(POSIX_SITE("CreateDeviceNode", 1424), kFileCreateError, path.c_str());
    return;
  }
  error_ = Common::Error();
}

void posix_dir::CreateHardLink(const char16_t* name, const char16_t* target) {
  std::string path;
  std::string target_path;
  if (!FormEntryPath(name, path, POSIX_SITE("CreateHardLink", 1437), kFileCreateError) ||
      !FormEntryPath(target, target_path, POSIX_SITE("CreateHardLink", 1444), kFileCreateError)) {
    return;
  }
  // link takes the existing entry first and the new name second, the reverse of this method's
  // parameters. Both were joined to this directory's path.
  if (link(target_path.c_str(), path.c_str()) != 0) {
    // errno is tested before another call can change it. This case gets its own code and text, so
    // a caller can tell a file system without hard links from other failures.
    if (errno == EOPNOTSUPP) {
      error_ = MakeTwoPathError(POSIX_SITE("CreateHardLink", 1452), kFileNotSupported,
                                GetMessageText(kMsgHardLinksNotSupported), path.c_str(),
                                target_path.c_str());
    } else {
      error_ = PosixError(POSIX_SITE("CreateHardLink", 1456), kFileCreateError, path.c_str(),
                          target_path.c_str());
    }
    return;
  }
  error_ = Common::Error();
}

void posix_dir::CreateSymLink(const char16_t* name, const char16_t* target) {
  std::string path;
  if (!FormEntryPath(name, path, POSIX_SITE("CreateSymLink", 1472), kFileCreateError)) return;
  // A relative target is resolved from the link's own directory when the link is used. symlink
  // does not check that the target exists.
  const std::string content = Utf16ToFileName(target);
  if (symlink(content.c_str(), path.c_str()) != 0) {
    if (errno == EOPNOTSUPP) {
      error_ = MakeTwoPathError(POSIX_SITE("CreateSymLink", 1481), kFileNotSupported,
                                GetMessageText(kMsgSymbolicLinksNotSupported), path.c_str(),
                                content.c_str());
    } else {
      error_ = PosixError(POSIX_SITE("CreateSymLink", 1485), kFileCreateError, path.c_str(),
                          content.c_str());
    }
    return;
  }
  error_ = Common::Error();
}

void posix_dir::SetEntryTimes(void* request) {
  EntryTimesRequest times;
  // Copied out and not cast, so the request need not be aligned for the structure.
  std::memcpy(&times, request, sizeof(times));
  std::string path;
  if (!FormPath(times.name, path)) return;
  struct stat64 status;
  if (lstat64(path.c_str(), &status) != 0) {
    error_ = PosixError(POSIX_SITE("IOCTL", 1559), kFileReadError, path.c_str());
    return;
  }
  // utimes follows links and would change the times of the target.
  if (S_ISLNK(status.st_mode)) {
    error_ = MakeNotSupportedError(POSIX_SITE("IOCTL", 1561));
    return;
  }
  // utimes expects the access time first and the modification time second.
  const struct timeval values[2] = {MillisecondsToTimeval(times.access_time),
                                    MillisecondsToTimeval(times.modification_time)};
  if (utimes(path.c_str(), values) != 0) {
    error_ = MakeFileError(POSIX_SITE("IOCTL", 1563), kFileWriteError);
    return;
  }
  error_ = Common::Error();
}

// Finds the device that holds this directory, or would hold it if it existed, by trying ever
// shorter paths. Each round drops one component, so the loop ends at the root at the latest.
void posix_dir::GetDevice(void* request) {
  std::string probe = PathWithSeparator();
  for (;;) {
    struct stat64 status;
    if (stat64(probe.c_str(), &status) == 0) {
      GetDeviceRequest answer;
      // The request is read first and written back whole, so fields not set here keep their
      // values.
      std::memcpy(&answer, request, sizeof(answer));
      answer.major = major(status.st_dev);
      answer.minor = minor(status.st_dev);
      // This points into the directory's cached path, so the requester must not use it after the
      // directory is gone. It is the full path even when an ancestor answered.
      answer.path = GetPath();
      std::memcpy(request, &answer, sizeof(answer));
      error_ = Common::Error();
      return;
    }
    // A missing part of the path: ask the nearest existing ancestor.
    const bool missing = errno == ENOENT || errno == ENOTDIR;
    // Starting three characters from the end skips the trailing "/" and at least one character of
    // the last component: "/mnt/a/b/" has size 9, the search from 6 finds the slash at 6, and the
    // probe becomes "/mnt/a/". A probe of "/" is too short and ends the loop.
    const size_t slash = probe.size() >= 3 ? probe.rfind('/', probe.size() - 3) : std::string::npos;
    if (!missing || slash == std::string::npos) break;
    probe.resize(slash + 1);
  }
  error_ = MakeNotSupportedError(POSIX_SITE("IOCTL", 1506));
}

void posix_dir::GetFileSystemType(void* request) {
  const std::string probe = PathWithSeparator();
  struct statfs64 status;
  if (statfs64(probe.c_str(), &status) != 0) {
    error_ = PosixError(POSIX_SITE("IOCTL", 1618), kFileNotSupported, probe.c_str());
    return;
  }
  FileSystemNameRequest answer;
  std::memcpy(&answer, request, sizeof(answer));
  // f_type is a signed type that may be narrower or wider than the table's entries; the cast
  // compares the low 32 bits, so a value such as 0x9123683E matches despite its sign.
  const char* name = GetFileSystemName(static_cast<uint32_t>(status.f_type));
  // Letters are raised to upper case and the terminator is copied before the loop stops: "ext2"
  // becomes "EXT2", and an unknown type gives an empty name.
  for (uint32_t i = 0; i < kFileSystemNameUnits; ++i) {
    const char c = name[i];
    answer.name[i] = static_cast<char16_t>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    if (c == 0) break;
  }
  std::memcpy(request, &answer, sizeof(answer));
  error_ = Common::Error();
}

// The code read from the request decides which structure it is copied into, so the caller's buffer
// must be as large as that structure. GetDevice and GetFileSystemType write their answers back
// into the same buffer.
void posix_dir::IOCTL(void* request) {
  switch (GetRequestCode(request)) {
    case kRequestSetEntryTimes:
      SetEntryTimes(request);
      return;
    case kRequestBackup: {
      BackupRequest backup;
      std::memcpy(&backup, request, sizeof(backup));
      const BackupContext context = backup.context;  // packed: never bound to a reference
      error_ = PosixBackupFile(*this, backup.entry, context);
      return;
    }
    case kRequestGetDevice:
      GetDevice(request);
      return;
    case kRequestRestore: {
      RestoreRequest restore;
      std::memcpy(&restore, request, sizeof(restore));
      const BackupContext context = restore.context;  // packed: never bound to a reference
      error_ = PosixRestoreFile(*this, GetPath(), restore.name, context);
      return;
    }
    case kRequestFileSystemName:
      GetFileSystemType(request);
      return;
    default:
      // Codes not handled here go to the base class, which decides their outcome.
      rio_dir::IOCTL(request);
  }
}
