// `AppBackup::Transactable`: the base of objects that gather work and then either commit it once
// or throw it away. `Commit` finishes with the commit flag set; an object destroyed while still
// active is rolled back (flag clear) without throwing. `Finalize` runs at most once in an object's
// life: two racing finishers are settled by one atomic switch, and the loser of a racing `Commit`
// gets 0x15d0015.
//
// A derived class calls `CheckActive` (with its own site) before adding work, `Commit` from its
// commit operation, and `RollbackIfActive(kTransactableRollbackTraceLevel)` first thing in its
// destructor, before releasing what `Finalize` may need.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/hostcommon/error.h"
#include "plugin/foundation/system/non_copyable.h"

namespace AppBackup {

// A failed rollback while destroying is a debug-level trace.
inline constexpr int32_t kTransactableRollbackTraceLevel = 1;

class Transactable : private Common::NonCopyable {
 public:
  Transactable() = default;
  virtual ~Transactable() = default;

  // Finalizes with the commit flag set. Throws 0x15d0015 "The object is invalid." when already
  // finished; an error of `Finalize` reaches the caller and the object counts as finished anyway.
  void Commit();
  // Throws 0x15d0015 at `site` (the caller's) once the object is finished.
  void CheckActive(const Common::LineTag& site) const;
  // Finalizes with the flag clear if still active. A `Common::Error` from `Finalize` is traced at
  // `trace_level` (outside 1 to 5: 4) when it carries a code, and swallowed.
  void RollbackIfActive(int32_t trace_level);

 protected:
  // With `commit` complete the gathered work, without it discard it.
  virtual void Finalize(bool commit) = 0;

 private:
  bool TryFinish();

  std::atomic<int32_t> state_{1};  // 1 active, 0 finished
};

}  // namespace AppBackup
