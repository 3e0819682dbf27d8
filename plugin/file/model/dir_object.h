// The directory object family: directories for reading (`i_dir` … `ri_dir`), for writing
// (`o_dir`, `ro_dir`) and both (`rio_dir`), their entry iterators and identifiers.
//
// Entry names are zero-terminated UTF-16 relative to the directory. Opening operations return a
// new object the caller owns (delete through the virtual destructor), or null with the reason in
// this directory's error slot; directory operations set the slot to their outcome (empty on
// success). Objects take no lock: one thread at a time. Class names and slot orders are a contract
// with the host's file objects.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "plugin/file/model/file_object.h"

// Entry type codes of iterators and `CreateDeviceNode`.
inline constexpr uint32_t kEntryRegular = 0;
inline constexpr uint32_t kEntryCharDevice = 1;
inline constexpr uint32_t kEntryBlockDevice = 2;
inline constexpr uint32_t kEntryFifo = 3;
inline constexpr uint32_t kEntrySocket = 4;
inline constexpr uint32_t kEntrySymbolicLink = 5;
inline constexpr uint32_t kEntryDirectory = 128;

// Permissions for creating or changing an entry; null asks for the implementation's default.
struct access_rights {
  uint32_t reserved;     // never read by local directories
  uint32_t permissions;  // Unix permission bits
};

// An opaque token naming one entry of one directory.
class file_identifier {
 public:
  virtual ~file_identifier() = default;
  virtual file_identifier* Clone() const = 0;
};

class i_dir;

// Callback of change notification: reference-counted (atomically); deletes itself at zero.
class dir_notification {
 public:
  virtual void OnChange(i_dir& changed) = 0;
  virtual ~dir_notification() = default;

  dir_notification* AddRef() {
    references_.fetch_add(1);
    return this;
  }
  void Release() {
    if (references_.fetch_sub(1) == 1) delete this;
  }

 private:
  std::atomic<int32_t> references_{1};
};

class i_dir : public virtual file_object {
 public:
  class iterator;

  virtual i_file* OpenI(const char16_t* name, bool shared) = 0;
  virtual i_file* OpenI(iterator* it, bool shared) = 0;
  virtual i_file* OpenI(const file_identifier* id, bool shared) = 0;
  virtual i_dir* OpenDir(const char16_t* name) = 0;
  virtual i_dir* OpenDir(iterator* it) = 0;
  virtual i_dir* OpenDir(const file_identifier* id) = 0;
  // The directory holding the last component of a relative path; on success `path` points at
  // that component.
  virtual i_dir* OpenParentDir(const char16_t*& path) = 0;
  // Default: null without an error.
  virtual i_dir* Clone();
  virtual i_dir* OpenSpecialDir(uint32_t kind);
  virtual iterator* GetIterator() = 0;
  virtual iterator* GetIterator(const char16_t* name) = 0;
  virtual iterator* GetIterator(const file_identifier* id) = 0;
  virtual iterator* GetSelfIterator() = 0;
  // The directory's path ending in a separator, owned by the directory. Default: null.
  virtual const char16_t* GetPath();
  // 0 `other` is this directory, 1 it lies inside it, 2 otherwise.
  virtual int CompareDir(const i_dir* other) = 0;
  virtual int CompareIdentifiers(const file_identifier* a, const file_identifier* b) = 0;
  virtual uint32_t GetFlags();
  virtual void GetDriveSize(uint64_t* total, uint64_t* free, uint64_t* available);
  virtual void GetVolumeLabel(char16_t* buffer, uint32_t capacity);
  virtual bool IsSeparator(char16_t c);
  virtual char16_t GetSeparator();
  virtual bool IsCaseSensitive();
  // Default: 0x4000e, replacing whatever the slot held.
  void IOCTL(void* request) override;
  // Starts (callback) or stops (null) change notification.
  virtual void EnableNotification(dir_notification* callback);
  // Asks for the next notification after one was delivered.
  virtual void Renotify();
  // The entry after following its links: (new directory, new identifier), both owned by the
  // caller. Every directory here follows no links.
  virtual std::pair<i_dir*, file_identifier*> ResolveSymLinks(const file_identifier* id);
  virtual uint32_t GetReservedValue1();
  virtual std::pair<uint32_t, uint32_t> GetReservedPair();
  virtual uint32_t GetReservedValue2();
  ~i_dir() override = default;
};

// A cursor over the entries of a directory; all queries are about the current entry.
class i_dir::iterator : public virtual file_object {
 public:
  ~iterator() override = default;
  // At the end the slot receives 0x40002.
  virtual void Next() = 0;
  // A new identifier (owned by the caller), or null.
  virtual file_identifier* GetIdentifier() = 0;
  // Owned by the iterator, valid until the next move.
  virtual const char16_t* GetName() = 0;
  virtual uint32_t GetReservedValue1();
  virtual const char16_t* GetDisplayName();
  virtual uint32_t GetReservedValue2();
  virtual uint64_t GetSize() = 0;
  virtual uint64_t GetAllocatedSize();
  virtual uint32_t GetType() = 0;
  // Milliseconds since 1970 UTC.
  virtual int64_t GetModificationTime();
  virtual int64_t GetChangeTime();
  virtual int64_t GetCreationTime();
  virtual int64_t GetAccessTime();
  // -1: none known; derive them from `GetType`.
  virtual int32_t GetAttributes();
  virtual int32_t GetUnixMode();
  virtual bool IsHidden();
  virtual int32_t GetUid();
  virtual int32_t GetGid();
  virtual uint32_t GetReservedValue3();
  virtual uint32_t GetLinkCount();
  virtual uint32_t GetDeviceMajor();
  virtual uint32_t GetDeviceMinor();
  virtual uint32_t GetReservedValue4();
  virtual uint64_t GetFileId();
  // The content of a symbolic link; null otherwise.
  virtual const char16_t* GetLinkTarget();
};

class si_dir : public i_dir {
 public:
  si_file* OpenI(const char16_t* name, bool shared) override = 0;
  si_file* OpenI(iterator* it, bool shared) override = 0;
  si_file* OpenI(const file_identifier* id, bool shared) override = 0;
  si_dir* OpenDir(const char16_t* name) override = 0;
  si_dir* OpenDir(iterator* it) override = 0;
  si_dir* OpenDir(const file_identifier* id) override = 0;
  si_dir* OpenParentDir(const char16_t*& path) override = 0;
  si_dir* OpenSpecialDir(uint32_t kind) override;
};

class ri_dir : public si_dir {
 public:
  ri_file* OpenI(const char16_t* name, bool shared) override = 0;
  ri_file* OpenI(iterator* it, bool shared) override = 0;
  ri_file* OpenI(const file_identifier* id, bool shared) override = 0;
  ri_dir* OpenDir(const char16_t* name) override = 0;
  ri_dir* OpenDir(iterator* it) override = 0;
  ri_dir* OpenDir(const file_identifier* id) override = 0;
  ri_dir* OpenParentDir(const char16_t*& path) override = 0;
  ri_dir* OpenSpecialDir(uint32_t kind) override;
};

class o_dir : public virtual file_object {
 public:
  // Opens an existing entry for writing.
  virtual o_file* OpenO(const char16_t* name, bool shared) = 0;
  virtual void Remove(const char16_t* name) = 0;
  virtual void Rename(const char16_t* from, const char16_t* to) = 0;
  virtual void CreateHardLink(const char16_t* name, const char16_t* target);
  virtual void CreateSymLink(const char16_t* name, const char16_t* target);
  virtual void CreateDir(const char16_t* name, const access_rights* rights) = 0;
  virtual void RemoveDir(const char16_t* name) = 0;
  virtual void SetAccessRights(const char16_t* name, const access_rights* rights);
  virtual void SetDOSAttributes(const char16_t* name, uint32_t attributes);
  virtual void SetUnixPermissions(const char16_t* name, uint32_t mode);
  virtual void SetUnixOwner(const char16_t* name, uint32_t uid, uint32_t gid);
  // `type` is an entry type code 0 to 4.
  virtual void CreateDeviceNode(const char16_t* name, uint32_t type, uint32_t mode, uint32_t major,
                                uint32_t minor);
  void IOCTL(void* request) override;
  // Creates or empties a file and opens it for writing.
  virtual o_file* Create(const char16_t* name, bool shared, const access_rights* rights) = 0;
  virtual o_dir* OpenDir(const char16_t* name) = 0;
  virtual o_dir* OpenParentDir(const char16_t*& path) = 0;
  ~o_dir() override = default;
};

class ro_dir : public o_dir {
 public:
  ro_file* OpenO(const char16_t* name, bool shared) override = 0;
  ro_file* Create(const char16_t* name, bool shared, const access_rights* rights) override = 0;
  ro_dir* OpenDir(const char16_t* name) override = 0;
  ro_dir* OpenParentDir(const char16_t*& path) override = 0;
};

class rio_dir : public ri_dir, public ro_dir {
 public:
  // One final overrider for both sides; the default of the reading side.
  void IOCTL(void* request) override;
  ~rio_dir() override = default;
  rio_file* OpenO(const char16_t* name, bool shared) override = 0;
  virtual rio_file* OpenO(iterator* it, bool shared) = 0;
  virtual rio_file* OpenO(const file_identifier* id, bool shared) = 0;
  virtual rio_file* OpenIO(const char16_t* name, bool shared) = 0;
  virtual rio_file* OpenIO(iterator* it, bool shared) = 0;
  virtual rio_file* OpenIO(const file_identifier* id, bool shared) = 0;
  rio_file* Create(const char16_t* name, bool shared, const access_rights* rights) override = 0;
  rio_dir* OpenDir(const char16_t* name) override = 0;
  rio_dir* OpenDir(iterator* it) override = 0;
  rio_dir* OpenDir(const file_identifier* id) override = 0;
  rio_dir* OpenParentDir(const char16_t*& path) override = 0;
  rio_dir* OpenSpecialDir(uint32_t kind) override;
};
