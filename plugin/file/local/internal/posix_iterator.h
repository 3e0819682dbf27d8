// The iterators of a local directory: `posix_dir::iterator` walks a directory stream (skipping
// "." and ".."; at the end its slot holds 0x40002), `posix_dir::self_iterator` stands on one given
// path for its whole life. Queries read the entry's status with lstat (links are not followed);
// the stream iterator answers `GetType` from d_type while it can. Errors go to the iterator's
// slot and queries then return their neutral values. One thread at a time.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "plugin/file/local/posix_dir.h"

class posix_dir::stat_iterator : public i_dir::iterator {
 public:
  file_identifier* GetIdentifier() override;
  const char16_t* GetName() override;
  uint64_t GetSize() override;
  uint64_t GetAllocatedSize() override;
  uint32_t GetType() override;
  int64_t GetModificationTime() override;
  int64_t GetChangeTime() override;
  int64_t GetAccessTime() override;
  int32_t GetUnixMode() override;
  bool IsHidden() override;
  int32_t GetUid() override;
  int32_t GetGid() override;
  uint32_t GetLinkCount() override;
  uint32_t GetDeviceMajor() override;
  uint32_t GetDeviceMinor() override;
  uint64_t GetFileId() override;
  // Also moves the link path to where the link resolves.
  const char16_t* GetLinkTarget() override;

  // The entry's name in the file-name encoding; null without an entry.
  virtual const char* GetNarrowName() = 0;
  virtual void StatFile() = 0;
  virtual void AcquireAllocatedSize();

  // Where the current symbolic link points after `GetLinkTarget` (else the link's own path).
  const std::string& GetLinkPath() const { return link_path_; }

 protected:
  void ResetEntry();
  void DoStat(const std::string& path);
  // `StatFile`, then whether the status may be read.
  bool StatusReady();

  std::u16string name_;
  std::u16string link_target_;
  bool status_valid_ = false;
  struct stat64 status_ = {};
  std::string link_path_;
  int32_t link_state_ = 0;  // 0 not read, positive read, -1 reading failed
  uint64_t allocated_size_ = 0;
  bool allocated_valid_ = false;
};

class posix_dir::iterator : public posix_dir::stat_iterator {
 public:
  // Takes over `stream` and moves to the first entry.
  iterator(const char* path, DIR* stream);
  ~iterator() override;
  iterator(const iterator&) = delete;
  iterator& operator=(const iterator&) = delete;

  void Next() override;
  uint32_t GetType() override;
  const char* GetNarrowName() override;
  void StatFile() override;
  void AcquireAllocatedSize() override;

 private:
  std::string directory_;  // ends with "/"
  DIR* stream_;
  struct dirent64* entry_ = nullptr;
};

class posix_dir::self_iterator : public posix_dir::stat_iterator {
 public:
  explicit self_iterator(const char* path);

  // Not supported: there is only the one entry.
  void Next() override;
  const char* GetNarrowName() override { return last_component_.c_str(); }
  void StatFile() override;

 private:
  std::string last_component_;  // "/" for a path ending in "/"
  std::string path_;
};
