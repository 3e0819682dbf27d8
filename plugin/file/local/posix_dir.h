// `posix_dir`: the directory of the local file system, named by its path. It forms entry paths,
// opens local files (`posix_file`), hands out iterators and child directories, changes entries
// with the system calls, answers "STME", "BKUP", "GSYP", "RSTR" and "GFST", and watches for
// changes (dir_watcher.h). It does not check that its path exists; an absent directory shows when
// an operation fails. Every operation sets the slot to its outcome. One thread at a time.
//
// Entry names are joined to the directory's path with `AppendNormalizedPath`: an absolute name
// replaces the path and ".." climbs out of the directory. Callers that pass names from archives,
// requests or other outside input must refuse absolute names and ".." components first.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <string>

#include "plugin/file/model/dir_object.h"

struct NotificationNode;
class posix_file;

class posix_dir : public rio_dir {
 public:
  class stat_iterator;
  class iterator;
  class self_iterator;

  // `path` in the file-name encoding, without a trailing separator except "/" itself.
  explicit posix_dir(std::string path) : path_(std::move(path)) {}
  // Stops change notification first.
  ~posix_dir() override;
  posix_dir(const posix_dir&) = delete;
  posix_dir& operator=(const posix_dir&) = delete;

  rio_file* OpenI(const char16_t* name, bool shared) override;
  rio_file* OpenI(i_dir::iterator* it, bool shared) override;
  rio_file* OpenI(const file_identifier* id, bool shared) override;
  rio_dir* OpenDir(const char16_t* name) override;
  rio_dir* OpenDir(i_dir::iterator* it) override;
  rio_dir* OpenDir(const file_identifier* id) override;
  rio_dir* OpenParentDir(const char16_t*& path) override;
  rio_dir* Clone() override;
  // 143 /var/lib, 144 and 145 $HOME (when absolute), 149 /tmp, 156 /var/log.
  rio_dir* OpenSpecialDir(uint32_t kind) override;
  i_dir::iterator* GetIterator() override;
  i_dir::iterator* GetIterator(const char16_t* name) override;
  i_dir::iterator* GetIterator(const file_identifier* id) override;
  i_dir::iterator* GetSelfIterator() override;
  const char16_t* GetPath() override;
  int CompareDir(const i_dir* other) override;
  int CompareIdentifiers(const file_identifier* a, const file_identifier* b) override;
  uint32_t GetFlags() override { return 0x83; }
  void GetDriveSize(uint64_t* total, uint64_t* free, uint64_t* available) override;
  bool IsSeparator(char16_t c) override { return c == u'/'; }
  char16_t GetSeparator() override { return u'/'; }
  bool IsCaseSensitive() override { return true; }
  void IOCTL(void* request) override;
  void EnableNotification(dir_notification* callback) override;
  void Renotify() override;

  rio_file* OpenO(const char16_t* name, bool shared) override;
  rio_file* OpenO(i_dir::iterator* it, bool shared) override;
  rio_file* OpenO(const file_identifier* id, bool shared) override;
  rio_file* OpenIO(const char16_t* name, bool shared) override;
  rio_file* OpenIO(i_dir::iterator* it, bool shared) override;
  rio_file* OpenIO(const file_identifier* id, bool shared) override;
  rio_file* Create(const char16_t* name, bool shared, const access_rights* rights) override;

  void Remove(const char16_t* name) override;
  void Rename(const char16_t* from, const char16_t* to) override;
  void CreateDir(const char16_t* name, const access_rights* rights) override;
  void RemoveDir(const char16_t* name) override;
  // Null rights are refused with 0x4001f.
  void SetAccessRights(const char16_t* name, const access_rights* rights) override;
  // lchown: a link itself, never its target.
  void SetUnixOwner(const char16_t* name, uint32_t uid, uint32_t gid) override;
  // Refuses symbolic links (0x4000e).
  void SetUnixPermissions(const char16_t* name, uint32_t mode) override;
  void CreateDeviceNode(const char16_t* name, uint32_t type, uint32_t mode, uint32_t major,
                        uint32_t minor) override;
  void CreateHardLink(const char16_t* name, const char16_t* target) override;
  // `target` is stored as given (converted to the file-name encoding), not joined to this path.
  void CreateSymLink(const char16_t* name, const char16_t* target) override;

  // Opens a local file at `path` (see OpenPosixFile); the outcome goes to this slot.
  virtual posix_file* Open(const std::string& path, int flags, bool shared, int mode);
  virtual iterator* CreateIterator(const char* path, DIR* stream);
  virtual self_iterator* CreateEntryIterator(const char* path);

  const std::string& GetNarrowPath() const { return path_; }

 private:
  friend class DirWatcher;

  // The entry's full path; false (with 0x40007 in the slot for iterators and identifiers of
  // another kind) when it cannot be formed. Success empties the slot.
  bool FormPath(const char16_t* name, std::string& path);
  bool FormPath(i_dir::iterator* it, std::string& path);
  bool FormPath(const file_identifier* id, std::string& path);
  // `FormPath` that also refuses an empty path, with `empty_code` at `empty_site`.
  bool FormEntryPath(const char16_t* name, std::string& path, const Common::LineTag& empty_site,
                     uint32_t empty_code);
  // This directory's path joined with `narrow`; a null `narrow` is 0x40007 at GetPath's `line`.
  bool JoinPath(const char* narrow, int32_t line, std::string& path);
  template <typename Entry>
  rio_file* OpenEntry(Entry entry, int flags, bool shared);
  template <typename Entry>
  rio_dir* OpenChild(Entry entry);
  i_dir::iterator* MakeEntryIterator(const std::string& path, int32_t no_iterator_line);
  // The path with a "/" appended unless it is "/".
  std::string PathWithSeparator() const;
  void SetEntryTimes(void* request);
  void GetDevice(void* request);
  void GetFileSystemType(void* request);

  std::string path_;
  std::u16string wide_path_;  // `GetPath` cache
  NotificationNode* notification_ = nullptr;
};

// A new directory for the process's working directory, read once per process ("/" when it cannot
// be read); owned by the caller.
posix_dir* OpenCurrentDirectory();

// The file-system type name for a statfs magic number (ext3 and ext4 report "ext2"); empty when
// unknown.
const char* GetFileSystemName(uint32_t magic);
