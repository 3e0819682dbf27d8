#pragma once
// Sync makes the destination tree equal to the source tree, in parallel: two worker pools (one
// for directories, one for file contents) sized to the processors the process may run on, a
// descriptor budget, and statistics logged every 60 seconds and at the end. Errors of single
// entries are collected and the run goes on; the result is then one error listing them all.
// A cancelled context stops the run; it then reports one interruption entry, never success.
// What a run wrote is on stable storage when it returns: each copy's write-back starts as soon as
// it is written and its result is collected later (a failed write-back fails the run on every
// kernel, where syncfs reports none before Linux 5.8), and every file system the run wrote to
// (mounts inside the destination too) is flushed once after the last job (syncfs), which costs
// far less than a flush per file; a run with names left unsynced for its caller flushes each of
// its other files instead. A file is replaced only by a whole copy (kTempFilePrefix).
//
//   auto params = CreateParameters("home/user", "/home/user", "/mnt/backup", {}, {}, {},
//                                  Extras::kRemoved);
//   if (auto err = Sync(ctx, fs, params)) return Wrap(err, "restore files failed");

#include "agents/base/context.h"
#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/fscopy/parameters.h"

namespace agent::fscopy {

// `fs` tells how the two paths are read: the host's file system ("OsFs") uses them as given, a
// base-path one ("BasePathFs") resolves each to its real path first; other kinds fail.
// The destination root must not be a symbolic link.
base::Error Sync(const base::ContextPtr& ctx, base::FileSystem& fs, const Parameters& params);

// A regular file is copied into a new file named with this prefix beside its place and renamed over
// its name only once whole, so a failed copy leaves what stood there as it was. A run that stops
// (a cancelled context, an error) removes each such file it made before it returns; one killed
// leaves them, and any later run removes those it finds in the directories it visits, merging or
// not, passing over the ones a live run holds (each run keeps a shared flock on its own).
inline constexpr char kTempFilePrefix[] = ".Velmora-copy.";

// For tests: what flushes a whole file system at the end of a run in place of syncfs (same
// contract: 0, or -1 with errno); nullptr puts syncfs back. Not thread-safe against a run.
void TEST_SetFileSystemFlush(int (*flush)(int fd));

// The errors of a run, as the error Sync returns carries them.
struct SyncErrors {
  std::vector<base::Error> errors;
};

}  // namespace agent::fscopy
