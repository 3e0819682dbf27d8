// The platform-independent part of the entry restore: it rebuilds one entry of a directory from
// the chunk sequence of backup_chunks.h (a file, directory, device node, FIFO, socket or symbolic
// link; data, plain or from Windows backup stream records with sparse blocks; times, attribute
// word, owner, group, mode and extra flags) and removes a half-made entry when the restore fails.
// The local directory's "RSTR" runs the POSIX processor (posix_backup.h), which adds extended
// attributes. Bad chunks are 0x4000d "The file is corrupted."; lengths read from chunks are
// bounded before anything is sized from them. One restore, one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/hostcommon/error.h"
#include "plugin/file/backup/backup_chunks.h"
#include "plugin/file/model/backup_context.h"
#include "plugin/file/model/dir_object.h"

// The entry being restored: what has been created so far and the first failure.
class RestoreTarget {
 public:
  RestoreTarget(o_dir& directory, std::u16string name)
      : directory_(directory), name_(std::move(name)) {}
  // Closes the created file; when the restore failed, removes a created file or special node
  // (never a directory).
  ~RestoreTarget();
  RestoreTarget(const RestoreTarget&) = delete;
  RestoreTarget& operator=(const RestoreTarget&) = delete;

  bool MakeFile();
  bool MakeDirectory();
  bool MakeDeviceNode(uint32_t type, uint32_t mode, uint32_t major, uint32_t minor);
  bool MakeSymLink(const char16_t* target);
  bool ApplyDOSAttributes(uint32_t attributes);
  bool ApplyUnixPermissions(uint32_t mode);
  bool ApplyUnixOwner(uint32_t uid, uint32_t gid);
  // Modification, creation and access time; 0 takes the one before.
  bool ApplyTimes(int64_t modification, int64_t creation, int64_t access);
  // The outcome is not kept.
  void ApplyExtraFlags(uint32_t flags);
  // Moves the directory's error into the target; true when there was none or it is `tolerated`.
  bool AdoptDirectoryError(uint32_t tolerated);
  Common::Error SetError(const Common::Error& error);
  void ClearError() { error_ = Common::Error(); }

  // -1 nothing created yet, else the entry type created.
  int32_t kind() const { return kind_; }
  o_file* file() const { return file_.get(); }
  const Common::Error& error() const { return error_; }
  o_dir& directory() const { return directory_; }
  const std::u16string& name() const { return name_; }

 private:
  bool MayCreate(int32_t wanted);

  o_dir& directory_;
  const std::u16string name_;
  int32_t kind_ = -1;
  std::unique_ptr<o_file> file_;
  Common::Error error_;
};

namespace RestoreHelpers {

class RestoreChunkProcessor {
 public:
  virtual ~RestoreChunkProcessor() = default;
};

class CommonRestoreChunkProcessor : public RestoreChunkProcessor {
 public:
  CommonRestoreChunkProcessor(o_dir& directory, std::u16string name)
      : target_(directory, std::move(name)) {}

  // Acts on one chunk; may take the chunk file over (leaving `chunk` null).
  virtual Common::Error ProcessChunk(uint8_t kind, std::unique_ptr<i_file>& chunk,
                                     const BackupContext& context);
  // Reads every chunk, then finishes the entry.
  virtual Common::Error DoRestore(const BackupContext& context);
  // A Windows stream record this processor places itself; 0x4000e leaves it to the common code.
  virtual Common::Error ProcessWinntStream(i_file& chunk, const uint8_t (&header)[20],
                                           BackupCallback* callback);

  RestoreTarget& target() { return target_; }

 protected:
  // Reads exactly `size` bytes; a failure becomes the target's error and the result.
  Common::Error ReadExactly(i_file& chunk, void* buffer, uint32_t size);

 private:
  Common::Error ProcessEntryRecord(i_file& chunk);
  Common::Error ProcessData(uint8_t kind, std::unique_ptr<i_file>& chunk,
                            const BackupContext& context);
  Common::Error Finish(const BackupContext& context);

  int64_t modification_time_ = 0;
  int64_t creation_time_ = 0;
  uint32_t attributes_ = ~uint32_t{0};  // all ones: none read
  uint32_t extra_flags_ = 0;
  uint32_t record_size_ = 0;  // of the entry record read, 0: none
  uint32_t record_type_ = 0;
  int32_t uid_ = -1;
  int32_t gid_ = -1;
  int32_t mode_ = -1;
  RestoreTarget target_;
};

}  // namespace RestoreHelpers

// Exact reads and writes: a short transfer without an error leaves 0x40002 (read) or 0x40004
// (write) in the file's slot. The result tells whether the file's slot is clear.
bool ReadExact(i_file& file, void* buffer, uint32_t size);
bool WriteExact(o_file& file, const void* buffer, uint32_t size);

// Copies up to `maximum` bytes of `chunk` into `file` in pieces of 16384 bytes.
Common::Error RestorePlainStream(i_file& chunk, o_file& file, uint64_t maximum,
                                 BackupCallback* callback);
// Places the data of Windows backup stream records (id 1 data, id 9 sparse blocks) into `file`,
// leaving gaps as holes; other records are skipped or given to the processor.
Common::Error RestoreWindowsStream(RestoreHelpers::CommonRestoreChunkProcessor& processor,
                                   std::unique_ptr<i_file> chunk, o_file& file,
                                   BackupCallback* callback);
// Asks the caller what to do about the target's error (owner or permissions); 2 without a
// callback.
int Ask4SecurityWriting(RestoreTarget& target, const BackupContext& context);
