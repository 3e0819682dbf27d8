#pragma once
// The record of one restore run on the host: a file "<id>.run" in the runs' state directory
// (kept across reboots) that the run keeps locked (flock) while its process lives, naming its
// shared directory (dumps, grant copies) and its private directory inside the backup, and noting
// the destinations it takes from their owners and gives back. A kill or a power cut ends the lock,
// so a later run that can take it knows the run is gone and sweeps what it left: the owners and
// modes of the destinations not given back, and the two directories. Its mounts and its private
// server ended with it (a private mount namespace, a parent-death signal). Notes are appended
// lines, each on disk before the change it notes, so a cut leaves at most a torn last line, which
// is ignored. Records of earlier versions, in the working area's root, are swept too.
// Single-threaded.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/base/result.h"
#include "agents/base/unique_fd.h"
#include "agents/restoreenv/restore_config.h"

namespace agent::restoreenv {

inline constexpr char kRunRecordSuffix[] = ".run";

// Makes `dir`, a directory of the runs' state, root's with mode 0700 when missing (its parents
// too), with its new names synced up to "/", so what goes into it outlives a power cut; one there
// already must be a real directory of root's.
base::Error MakeRunStateDir(base::FileSystem& fs, const std::string& dir);

class RunRecord {
 public:
  // Makes and locks this run's record (the state directory made when missing), then sweeps the
  // runs whose records nobody holds; a sweep's problems are logged, never returned.
  static base::Result<std::unique_ptr<RunRecord>> Open(base::FileSystem& fs,
                                                       const RestoreConfigBase& config);
  // Removes the record: the run ended and gave everything back itself.
  ~RunRecord();
  RunRecord(const RunRecord&) = delete;
  RunRecord& operator=(const RunRecord&) = delete;

  // Notes that `path` had owner `uid`:`gid` and mode `mode` before the run took it; the note is
  // on disk when this returns.
  base::Error NoteLocked(const std::string& path, uid_t uid, gid_t gid, mode_t mode);
  // Drops the note of `path`: it has its owner and mode back.
  base::Error NoteUnlocked(const std::string& path);
  // Whether another run holds its record now.
  bool OthersLive() const;

 private:
  RunRecord(base::FileSystem& fs, std::string dir, std::string path, base::UniqueFd fd);
  // Appends `line` and syncs it.
  base::Error Append(const std::string& line);

  base::FileSystem& fs_;
  const std::string dir_;  // the runs' state directory
  const std::string path_;
  base::UniqueFd fd_;
};

// Gives `path` its owner and mode back when it is still a directory, on disk when this returns;
// problems are logged.
void PutBackOwnerAndMode(base::FileSystem& fs, const std::string& path, uid_t uid, gid_t gid,
                         mode_t mode);

// The run identifier of a configuration: the last element of its RestoreDir.
std::string RunId(const RestoreConfigBase& config);

}  // namespace agent::restoreenv
