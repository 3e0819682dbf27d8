// The frame's building: each operation goes into the current frame, in the order the operations
// run, and the frame is cut when full (its estimated bytes reach the size limit, or its operations
// kFrameOperationLimit). Which operation may cut a frame, and when a blob's budget is given back,
// are the rules below.
#include "plugin/client/internal/batching_session.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "plugin/client/batching_client_write_session.h"
#include "plugin/client/internal/operation_sizes.h"
#include "plugin/foundation/errors/error.h"

namespace AppBackup::Detail {
namespace {

constexpr std::uint64_t kSiteConstant = 0x5C07E2A94D18B3F6;

}  // namespace

// Puts the operation into the container of its type and its code into kinds, which alone keeps the
// order across types. A blob's creation and two appends give three codes, one record in
// create_blobs and two in append_blobs, so codes and records must grow together. The state check
// comes first, so that a failed check leaves the frame untouched.
template <class Operation, class Container>
void BatchingClientWriteSession::Stage(WriteOperationKind kind, Container& container,
                                       Operation&& operation) {
  CheckStateLocked(TARVO_ERROR_SITE_AT(kSiteConstant, "DoApplyOperation", __LINE__));
  current_frame_->kinds.push_back(static_cast<std::uint8_t>(kind));
  container.push_back(std::forward<Operation>(operation));
}

template <class Operation, class Container>
void BatchingClientWriteSession::ApplyPlain(WriteOperationKind kind, Container& container,
                                            Operation&& operation) {
  // Measured before Stage moves the operation's contents away.
  const std::uint64_t size = EstimateSize(operation);
  Stage(kind, container, std::forward<Operation>(operation));
  // The container belongs to the frame that a cut sends away, so nothing may use the reference
  // after this call.
  CountAndCut(size, true);
}

void BatchingClientWriteSession::CountAndCut(std::uint64_t size, bool test_limits) {
  current_frame_->data_size += size;
  if (!test_limits) return;
  // Tested after the size is added, so a frame leaves with the operation that filled it and may
  // pass the limit: with a limit of 1048576, a frame at 1048000 takes 1000 more and goes out at
  // 1049000.
  if (current_frame_->data_size >= frame_size_limit_ ||
      current_frame_->kinds.size() >= kFrameOperationLimit) {
    SendCurrentFrame();
  }
}

void BatchingClientWriteSession::SendCurrentFrame() {
  if (current_frame_->kinds.empty()) return;
  // MakeBatch reads the old frame before the exchange replaces it, and the new frame is already in
  // place when Send waits or is refused.
  std::unique_ptr<WriteOperationsBatch> frame =
      std::exchange(current_frame_, frame_recycler_->MakeBatch(*current_frame_));
  // Waits while the frame queue is full.
  if (!frames_.Send(std::move(frame))) {
    ThrowRefusal(frames_.workflow(), TARVO_ERROR_SITE(kSiteConstant));
  }
}

// Holds mutex_, which guards admission_, for this step alone: the callers cut frames outside it,
// so a wait for room in the queue does not keep the lock.
void BatchingClientWriteSession::OnBlobFinishing(std::uint64_t blob, bool require_drained) {
  std::lock_guard guard(mutex_);
  CheckState(TARVO_ERROR_SITE_AT(kSiteConstant, "OnOperationApplying", __LINE__));
  admission_.Finishing(blob, require_drained);
}

void BatchingClientWriteSession::OnBlobDataApplied(std::uint64_t size) {
  std::lock_guard guard(mutex_);
  CheckState(TARVO_ERROR_SITE_AT(kSiteConstant, "OnOperationApplied", __LINE__));
  admission_.DataApplied(size);
}

void BatchingClientWriteSession::OnAppendApplied(std::uint64_t blob, std::uint64_t size) {
  std::lock_guard guard(mutex_);
  CheckState(TARVO_ERROR_SITE_AT(kSiteConstant, "OnOperationApplied", __LINE__));
  admission_.AppendApplied(blob, size);
}

void BatchingClientWriteSession::ApplyOperation(CreateItemOperation&& operation) {
  ApplyPlain(WriteOperationKind::kCreateItem, current_frame_->create_items, std::move(operation));
}

void BatchingClientWriteSession::ApplyOperation(UpdateItemOperation&& operation) {
  ApplyPlain(WriteOperationKind::kUpdateItem, current_frame_->update_items, std::move(operation));
}

void BatchingClientWriteSession::ApplyOperation(CloseItemOperation&& operation) {
  // Read before the move below, like the fields the other overloads copy out first.
  const bool commit = operation.commit;
  Stage(WriteOperationKind::kCloseItem, current_frame_->close_items, std::move(operation));
  // An uncommitted close never cuts a frame by itself.
  CountAndCut(Detail::kCloseOperationSize, commit);
}

void BatchingClientWriteSession::ApplyOperation(AddItemOperation&& operation) {
  const std::uint64_t size = EstimateSize(operation);
  const bool has_blob = operation.blob.HasValue();
  const std::uint64_t handle = operation.item_handle;
  Stage(WriteOperationKind::kAddItem, current_frame_->add_items, std::move(operation));
  // The item's handle stands for its blob here. This comes before the cut, so the next blob can
  // become current even while this thread waits to send the frame. The blob's own data is given
  // back only below, hence no demand that it be drained.
  if (has_blob) OnBlobFinishing(handle, false);
  CountAndCut(size, true);
  // Given back after the cut: when this operation fills the frame, the queue must take that frame
  // before the budget is freed.
  if (has_blob) OnBlobDataApplied(size);
}

void BatchingClientWriteSession::ApplyOperation(CreateBlobOperation&& operation) {
  ApplyPlain(WriteOperationKind::kCreateBlob, current_frame_->create_blobs, std::move(operation));
}

void BatchingClientWriteSession::ApplyOperation(AppendBlobOperation&& operation) {
  const std::uint64_t size = EstimateSize(operation);
  const std::uint64_t blob = operation.blob_handle;
  Stage(WriteOperationKind::kAppendBlob, current_frame_->append_blobs, std::move(operation));
  CountAndCut(size, true);
  // Only the data is given back; the blob is not finished, as more appends may follow until its
  // close.
  OnAppendApplied(blob, size);
}

void BatchingClientWriteSession::ApplyOperation(CloseBlobOperation&& operation) {
  const bool commit = operation.commit;
  const std::uint64_t blob = operation.blob_handle;
  Stage(WriteOperationKind::kCloseBlob, current_frame_->close_blobs, std::move(operation));
  // Operations run in queue order, so the blob's appends have been through OnAppendApplied by now
  // and it can be required to be drained. A close carries no data, so no budget is returned after
  // it.
  OnBlobFinishing(blob, true);
  CountAndCut(Detail::kCloseOperationSize, commit);
}

void BatchingClientWriteSession::ApplyOperation(AddBlobOperation&& operation) {
  const std::uint64_t size = EstimateSize(operation);
  const std::uint64_t blob = operation.blob_handle;
  Stage(WriteOperationKind::kAddBlob, current_frame_->add_blobs, std::move(operation));
  // Same order as for an item with a blob: finish, cut, then give the data's budget back.
  OnBlobFinishing(blob, false);
  CountAndCut(size, true);
  OnBlobDataApplied(size);
}

}  // namespace AppBackup::Detail
