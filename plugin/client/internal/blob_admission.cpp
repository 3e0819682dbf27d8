/*
 * Decides when blob data may enter a write session and which blob runs. Callers' threads go
 * through Admit, which charges the bytes to both the session's total and the blob's own count, or
 * sleeps on wake_; a new blob then becomes current or joins pending_blobs_. The operation worker
 * takes the bytes off through DataApplied or AppendApplied, and Finishing promotes the next blob;
 * each of these wakes the sleepers to try again. While no blob is current, none is pending.
 */
#include "plugin/client/internal/blob_admission.h"

#include <utility>

#include "plugin/client/batching_client_write_session.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"

namespace AppBackup::Detail {
namespace {

constexpr std::uint64_t kSiteConstant = 0xA4D17B3E9C2058F6;
// The sites known by name keep the write session's identifiers, where they were raised before.
constexpr std::uint64_t kWriteSessionSite = 0x3B9E1D5A07C4F268;

}  // namespace

// The new blob is in no container yet, so Admit charges its bytes to the local workflow and the
// count moves along with it. Nothing is recorded before Admit returns, so a throw there leaves no
// trace of the blob.
void BlobAdmission::AdmitNew(Lock& lock, BlobWorkflow workflow, std::uint64_t size, bool held_open,
                             Waiter& waiter) {
  Admit(lock, size, &workflow, 0, waiter);
  if (held_open) open_blobs_[workflow.id] = std::this_thread::get_id();
  // Tested only after the wait: the blob that was current at the call may have finished during the
  // sleep, and nothing would then promote a queued one.
  if (current_blob_.has_value()) {
    const std::uint64_t id = workflow.id;
    pending_blobs_.emplace(id, std::move(workflow));
  } else {
    Activate(std::move(workflow));
  }
}

BlobWorkflow& BlobAdmission::AdmitAppend(Lock& lock, std::uint64_t blob, std::uint64_t size,
                                         Waiter& waiter) {
  CheckOpen(blob);
  return Admit(lock, size, nullptr, blob, waiter);
}

// CheckOpen comes first because Find alone would also return a blob made whole, or one already
// past EndOpen, while it is still current or pending.
BlobWorkflow& BlobAdmission::FindOpen(std::uint64_t blob) {
  CheckOpen(blob);
  return Find(blob);
}

BlobWorkflow& BlobAdmission::Admit(Lock& lock, std::uint64_t size, BlobWorkflow* fresh,
                                   std::uint64_t blob, Waiter& waiter) {
  for (;;) {
    // An append looks its blob up anew each time: it may have become current meanwhile.
    BlobWorkflow& workflow = fresh != nullptr ? *fresh : Find(blob);
    if (CanAdmit(workflow, size, fresh != nullptr, pending_data_size_)) {
      pending_data_size_ += size;
      workflow.pending_data_size += size;
      return workflow;
    }
    FailIfWaitingOnItself(workflow, size, fresh != nullptr);
    waiter.BeforeSleep();
    wake_.wait(lock);
    waiter.AfterWake();
  }
}

// An empty budget takes any size, or a blob above the limit would wait forever. With a limit of
// 100 and 60 pending, 60 more must wait, as only 40 are left. Comparing size with the limit first
// keeps the subtraction from wrapping.
bool BlobAdmission::BudgetPasses(std::uint64_t size, std::uint64_t pending) const {
  return pending == 0 || (size <= pending_data_limit_ && pending <= pending_data_limit_ - size);
}

// `pending` is a parameter so that FailIfWaitingOnItself can ask about a total that has not been
// reached yet.
bool BlobAdmission::CanAdmit(const BlobWorkflow& workflow, std::uint64_t size, bool fresh,
                             std::uint64_t pending) const {
  if (fresh) return pending_blobs_.size() < kPendingBlobsLimit && BudgetPasses(size, pending);
  if (current_blob_.has_value() && current_blob_->id == workflow.id) {
    // With a limit of 100 and 90 pending, an append of 300 passes if none of the 90 is this
    // blob's; if some is, even 20 waits, since 110 exceeds 100.
    return workflow.pending_data_size == 0 || pending == 0 || pending + size <= pending_data_limit_;
  }
  return BudgetPasses(size, pending);
}

void BlobAdmission::FailIfWaitingOnItself(const BlobWorkflow& workflow, std::uint64_t size,
                                          bool fresh) const {
  if (!current_blob_.has_value() || (!fresh && workflow.id == current_blob_->id)) return;
  const auto holder = open_blobs_.find(current_blob_->id);
  // A blob held open by another thread can still be closed while this one sleeps, so that wait is
  // allowed.
  if (holder == open_blobs_.end() || holder->second != std::this_thread::get_id()) return;
  // Until this thread closes the current blob, only that blob's own data leaves the budget and
  // no pending blob moves up.
  if (CanAdmit(workflow, size, fresh, pending_data_size_ - current_blob_->pending_data_size)) {
    return;
  }
  throw InitErrorWithMessage(TARVO_ERROR_SITE(kSiteConstant), kBlobHeldOpenErrorCode,
                             GetMessageText(kMsgClientBlobHeldOpen));
}

// The reference is good only until Finishing moves or resets the workflow, so callers must be done
// with it before they let go of the mutex.
BlobWorkflow& BlobAdmission::Find(std::uint64_t blob) {
  if (current_blob_.has_value() && current_blob_->id == blob) return *current_blob_;
  const auto it = pending_blobs_.find(blob);
  if (it == pending_blobs_.end()) {
    ThrowExpressionError(TARVO_ERROR_SITE(kSiteConstant), "it != container.end()");
  }
  return it->second;
}

void BlobAdmission::CheckOpen(std::uint64_t blob) const {
  if (open_blobs_.find(blob) == open_blobs_.end()) {
    ThrowExpressionError(TARVO_ERROR_SITE(kSiteConstant), "it != container.end()");
  }
}

void BlobAdmission::Activate(BlobWorkflow workflow) {
  current_blob_ = std::move(workflow);
  current_blob_->start_barrier->Schedule();
}

void BlobAdmission::Finishing(std::uint64_t blob, bool require_drained) {
  if (require_drained && !(current_blob_.has_value() && current_blob_->pending_data_size == 0)) {
    ThrowExpressionError(TARVO_ERROR_SITE(kSiteConstant),
                         "!CurrentBlob.IsNull() && !CurrentBlob.Get().PendingDataSize");
  }
  if (!(current_blob_.has_value() && current_blob_->id == blob)) {
    ThrowExpressionError(
        TARVO_ERROR_SITE_AT(kWriteSessionSite, "OnBlobClosingOperationApplying", 0),
        "!CurrentBlob.IsNull() && (CurrentBlob.Get().Id == blobId)");
  }
  // Both checks come before this, so a refused call changes nothing. Bytes still charged to the
  // session stay in the total until DataApplied takes them off.
  current_blob_.reset();
  if (!pending_blobs_.empty()) {
    // Moved out before the erase destroys its node; the first entry has the lowest id.
    BlobWorkflow next = std::move(pending_blobs_.begin()->second);
    pending_blobs_.erase(pending_blobs_.begin());
    Activate(std::move(next));
  }
  // Needed even though no bytes were freed: a place among the pending blobs may have opened, or a
  // waiting append's blob may now be current.
  NotifyWaiters();
}

void BlobAdmission::DataApplied(std::uint64_t size) {
  if (pending_data_size_ < size) {
    ThrowExpressionError(TARVO_ERROR_SITE_AT(kWriteSessionSite, "OnBlobWritingOperationApplied", 0),
                         "PendingDataSize >= operationSize");
  }
  // All waiters are woken because each waits for a different size. The check above keeps the
  // unsigned total from wrapping.
  pending_data_size_ -= size;
  NotifyWaiters();
}

void BlobAdmission::AppendApplied(std::uint64_t blob, std::uint64_t size) {
  TARVO_CHECK(kSiteConstant, current_blob_.has_value());
  BlobWorkflow& current = *current_blob_;
  if (current.id != blob) {
    ThrowExpressionError(TARVO_ERROR_SITE(kSiteConstant), "currentFlow.Id == id");
  }
  if (current.pending_data_size < size) {
    ThrowExpressionError(TARVO_ERROR_SITE(kSiteConstant),
                         "currentFlow.PendingDataSize >= operationSize");
  }
  // The bytes leave both counts: applying 300 of 360 pending leaves the blob with 0 and the
  // session with 60.
  current.pending_data_size -= size;
  DataApplied(size);
}

}  // namespace AppBackup::Detail
