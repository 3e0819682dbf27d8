// `AppBackup::Detail::BlobAdmission`: a write session's blobs in their opening order and the budget
// of their data. One blob is current, and its operations run; the others wait behind it (at most
// kPendingBlobsLimit), each made current as the one before it finishes. Blob data admitted but not
// yet in a frame stays within the limit, and a caller beyond it waits; the current blob's own
// appends pass whenever it has none waiting, however large, since its data always drains. A caller
// whose wait only its own open current blob could end gets 0x4001f instead.
//
// Not thread-safe: the session's mutex guards it, and a wait lets go of that mutex while it sleeps.
// A handle that is not an open blob raises 0x15d001f naming the failed check.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "plugin/async/task.h"
#include "plugin/async/task_barrier.h"
#include "plugin/async/task_sequence.h"
#include "plugin/foundation/threads/mutex.h"

namespace AppBackup::Detail {

// The tasks of one blob. A blob made by CreateBlob chains its tasks in `sequence`; one made whole
// (AddBlob, AddItem) is the single target of `start_barrier`.
struct BlobWorkflow {
  std::uint64_t id = 0;
  std::shared_ptr<Concurrency::TaskSequence> sequence;
  std::shared_ptr<Concurrency::TaskBarrier> start_barrier;  // scheduled when the blob is current
  std::shared_ptr<Concurrency::Task> completion_task;  // CreateBlob only: its item's close waits
  std::uint64_t pending_data_size = 0;                 // admitted, not yet in a frame
};

class BlobAdmission {
 public:
  using Lock = std::unique_lock<Mutex>;

  // What a wait asks of its session, with the mutex held.
  class Waiter {
   public:
    // Before it sleeps: what frees the budget may still be queued behind the caller's own work.
    virtual void BeforeSleep() = 0;
    // Once woken: throws when the session cannot go on.
    virtual void AfterWake() = 0;

   protected:
    ~Waiter() = default;
  };

  explicit BlobAdmission(std::uint64_t pending_data_limit)
      : pending_data_limit_(pending_data_limit) {}

  // The callers' side; `lock` holds the session's mutex.
  // Waits until a new blob's first `size` bytes fit, then makes it current or queues it behind the
  // current one. `held_open`: a blob of CreateBlob, open to appends on this thread until CloseBlob.
  void AdmitNew(Lock& lock, BlobWorkflow workflow, std::uint64_t size, bool held_open,
                Waiter& waiter);
  // Waits until `size` more bytes of the open blob fit; its workflow, to queue the append on.
  BlobWorkflow& AdmitAppend(Lock& lock, std::uint64_t blob, std::uint64_t size, Waiter& waiter);
  // The open blob's workflow; `EndOpen` takes no more appends for it.
  BlobWorkflow& FindOpen(std::uint64_t blob);
  void EndOpen(std::uint64_t blob) { open_blobs_.erase(blob); }
  bool AnyOpen() const { return !open_blobs_.empty(); }
  // No blob current or waiting.
  bool Idle() const { return !current_blob_.has_value() && pending_blobs_.empty(); }

  // The operation worker's side, with the mutex held.
  // The current blob's last operation is being applied: the next one becomes current.
  // `require_drained`: all its data must be in frames by now.
  void Finishing(std::uint64_t blob, bool require_drained);
  // `size` bytes of blob data went into a frame; `AppendApplied` also counts them off the blob.
  void DataApplied(std::uint64_t size);
  void AppendApplied(std::uint64_t blob, std::uint64_t size);

  // Wakes the callers that wait, to look again.
  void NotifyWaiters() { wake_.notify_all(); }

 private:
  // `fresh` is a blob not yet current or pending, otherwise `blob` names the open blob appended
  // to. Returns the blob's workflow.
  BlobWorkflow& Admit(Lock& lock, std::uint64_t size, BlobWorkflow* fresh, std::uint64_t blob,
                      Waiter& waiter);
  bool CanAdmit(const BlobWorkflow& workflow, std::uint64_t size, bool fresh,
                std::uint64_t pending) const;
  bool BudgetPasses(std::uint64_t size, std::uint64_t pending) const;
  // A wait that only the caller's own open current blob could end never ends.
  void FailIfWaitingOnItself(const BlobWorkflow& workflow, std::uint64_t size, bool fresh) const;
  BlobWorkflow& Find(std::uint64_t blob);
  void CheckOpen(std::uint64_t blob) const;
  void Activate(BlobWorkflow workflow);

  const std::uint64_t pending_data_limit_;
  std::condition_variable_any wake_;
  std::optional<BlobWorkflow> current_blob_;
  std::map<std::uint64_t, BlobWorkflow> pending_blobs_;  // by id: the opening order
  std::map<std::uint64_t, std::thread::id> open_blobs_;  // CreateBlob'd, not yet CloseBlob'd
  std::uint64_t pending_data_size_ = 0;
};

}  // namespace AppBackup::Detail
