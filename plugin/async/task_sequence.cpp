/*
 * Orders tasks by linking barriers into a chain. The current barrier is the open end: a new task
 * becomes its target, a fresh barrier that depends on it takes its place, and the old one is
 * scheduled to let its task through.
 */
#include "plugin/async/task_sequence.h"

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"

namespace AppBackup::Concurrency {

namespace {

constexpr uint64_t kSiteConstant = 0x2F97B46C0D1E85A3;
constexpr uint32_t kCanceledErrorCode = 0x4000f;

}  // namespace

TaskSequence::TaskSequence(std::weak_ptr<TaskConsumer> queue, uint32_t at_back)
    : queue_(std::move(queue)),
      at_back_(at_back),
      current_(std::make_shared<TaskBarrier>(queue_)) {}

std::shared_ptr<TaskBarrier> TaskSequence::RegisterTask(std::shared_ptr<Task> task, bool at_back) {
  // The move leaves `current_` null until the new barrier is stored. If something throws in
  // between, later calls end in the expression error below.
  std::shared_ptr<TaskBarrier> previous = std::move(current_);
  if (!previous) {
    ThrowExpressionError(TARVO_ERROR_SITE_AT(kSiteConstant, "RegisterTask", 44), "rawResult");
  }
  const bool attached = previous->SetTarget(std::move(task), at_back);
  current_ = std::make_shared<TaskBarrier>(queue_);
  const bool chained = current_->AddDependency(*previous);
  if (!attached || !chained)
    ThrowSequenceError(TARVO_ERROR_SITE_AT(kSiteConstant, "RegisterTask", 52));
  return previous;
}

void TaskSequence::PushTask(std::shared_ptr<Task> task) {
  std::shared_ptr<TaskBarrier> barrier = RegisterTask(std::move(task), at_back_ != 0);
  // A true result from Schedule is the failure case here.
  if (barrier->Schedule()) ThrowSequenceError(TARVO_ERROR_SITE_AT(kSiteConstant, "PushTask", 71));
}

void TaskSequence::ThrowSequenceError(const Common::LineTag& site) {
  // An expired queue, or one without a termination error, falls through to the canceled error.
  if (auto queue = queue_.lock()) {
    Common::Error error = queue->GetTerminationError();
    if (error.HasError()) throw error;
  }
  throw InitErrorWithMessage(site, kCanceledErrorCode, GetMessageText(kMsgCanceled));
}

}  // namespace AppBackup::Concurrency
