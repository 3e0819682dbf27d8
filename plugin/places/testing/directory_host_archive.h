// `DirectoryHostArchive`: a host archive over a local directory, one file per entry, for tests of
// the places and the storages above them. Mode 1 opens an existing entry read-only and never
// creates; mode 0 opens or creates it for reading and writing, keeping its content unless
// `TruncateOnWrite` is set. A missing entry in mode 1 is thrown as an error chain holding 0x40011,
// or, with `ReportMissingInSlot`, returned as a file whose slot holds it.
//
// Faults per entry name: the returned file carries an error in its slot; writes to it take only
// part of what they are offered. Faults of the whole archive: a full disk after so many bytes
// (writes then stop short, as on a full file system), and a kill (SIGKILL of the process) at a
// chosen write or truncation. Byte-range locks are open-file-description locks, as a host's would
// be: two opens of one entry exclude each other even in one process, and a kill releases them. An
// exclusive one also takes an exclusive `flock` of the directory, held by that open until it is
// unlocked or closed: removing the locked entry and creating it again lets no second lock in
// (`RangeLocksOnly` drops it, for tests of what a host without such a lock meets).
// A name that is empty, "." or "..", or holds a "/" or a NUL would leave the directory, which no
// host archive allows: its open returns a file whose slot holds 0x40014, and nothing is touched.
// Entries are regular files: one that is a symbolic link, a directory, a FIFO or a device fails
// its open (0x40007, cause 0x40014) without following the link or waiting on the FIFO; so does an
// open for writing of one with more than one link (a hard link, or a copy taken with `cp -al`).
// Every failure's text names the entry and the cause. A lock another open holds fails with 0x40017;
// any other failure to lock with 0x4001f. Every open of an entry is logged, but for the places' own
// bookkeeping (the writer lock and the switch record, see archive_place_over_archive.h), and every
// "HDCH" request a file receives is recorded. Settings are made before use; the log, the recorder
// and the fault counters are guarded, so opens may come from several threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "plugin/places/host_archive.h"
#include "plugin/places/internal/entry_switch.h"

namespace session_testing {

class DirectoryHostArchive : public AppBackup::HostArchive {
 public:
  // `directory` must exist.
  explicit DirectoryHostArchive(std::string directory) : directory_(std::move(directory)) {}

  rio_file* OpenNamedEntry(const std::string& name, std::int32_t mode) override;

  struct Open {
    std::string name;
    std::int32_t mode;
  };
  struct HdchRequest {
    std::string name;
    std::uint32_t value;
  };

  void TruncateOnWrite(bool truncate) { truncate_ = truncate; }
  void ReportMissingInSlot(bool in_slot) { missing_in_slot_ = in_slot; }
  // Opens of `name` return a file whose slot holds `code`.
  void FailEntry(const std::string& name, std::uint32_t code) { failing_[name] = code; }
  // Each write to `name` takes at most `bytes`.
  void LimitWrites(const std::string& name, std::uint32_t bytes) { write_limits_[name] = bytes; }
  // Each write reads every byte it is given before it writes them, as a host that compresses or
  // copies them does.
  void ReadWrittenBytes(bool read) { read_written_ = read; }
  // Exclusive locks take the entry's range alone, which removing the entry ends.
  void RangeLocksOnly(bool only) { range_locks_only_ = only; }
  // Every byte-range lock fails with `errno_value` (0: none), as a host out of locks would.
  void FailLocks(int errno_value) { lock_errno_ = errno_value; }
  // All writes together take at most `bytes` more; then the disk is full.
  void FillDiskAfter(std::uint64_t bytes) { room_bytes_ = bytes; }
  // The `step`th write or truncation from now (1 the next) kills the process before it runs.
  void KillAtStep(std::uint64_t step) { kill_step_ = step; }
  // Runs `hook` (once, on the writing thread, which waits for it) before the first write to `name`,
  // or with `after` once that write is done.
  void HookFirstWrite(const std::string& name, std::function<void()> hook, bool after = false) {
    hook_entry_ = name;
    hook_ = std::move(hook);
    hook_after_ = after;
  }

  std::vector<Open> TakeOpens();
  std::vector<HdchRequest> TakeHdchRequests();
  const std::string& directory() const { return directory_; }
  std::string PathOf(const std::string& name) const { return directory_ + "/" + name; }

 private:
  friend class EntryFile;
  void RecordHdch(const std::string& name, std::uint32_t value);
  // How much of a write of `size` bytes fits; counts the step.
  std::uint32_t TakeRoom(std::uint32_t size);
  void CountStep();
  void RunHook(const std::string& name, bool after);

  std::string directory_;
  bool truncate_ = false;
  bool missing_in_slot_ = false;
  bool read_written_ = false;
  std::map<std::string, std::uint32_t> failing_;
  std::map<std::string, std::uint32_t> write_limits_;
  int lock_errno_ = 0;
  bool range_locks_only_ = false;
  std::uint64_t room_bytes_ = UINT64_MAX;
  std::uint64_t kill_step_ = 0;  // 0: none
  std::uint64_t steps_ = 0;
  std::string hook_entry_;
  std::function<void()> hook_;  // empty once run
  bool hook_after_ = false;
  std::mutex lock_;  // guards the two records and the fault counters
  std::vector<Open> opens_;
  std::vector<HdchRequest> hdch_;
};

// `name` with `size` and the digests of what its shadow in `directory` holds now (of no content,
// for a shadow that is missing or a name that leaves the directory).
AppBackup::Detail::SwitchedEntry DigestedEntry(const std::string& directory,
                                               const std::string& name, std::uint64_t size);
// Writes into the archive at `directory` the switch record a save that committed would leave,
// naming each entry with the size given and the digests of its shadow as it is; for tests of what
// others do to an archive.
void WriteSwitchRecord(const std::string& directory,
                       const std::vector<std::pair<std::string, std::uint64_t>>& entries);

// The names in `path` ("." and ".." left out); none for a missing directory.
std::vector<std::string> ListDirectory(const std::string& path);

}  // namespace session_testing
