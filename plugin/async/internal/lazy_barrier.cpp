/*
 * Runs a group of actions under one shared job and reports a single result for them. Add gives
 * each action a member with its own job control; MemberCompleted counts the members down, keeps
 * the first error and cancels the rest. Perform and Abort detach the job from the barrier and
 * leave a handler with it, which is called by the last completion or, if nothing is outstanding,
 * by Finish itself. Because the count and the handlers share one lock, only one of the two calls
 * it.
 */
#include "plugin/async/internal/lazy_barrier.h"

#include <list>
#include <mutex>

#include "plugin/async/action_adaptor.h"
#include "plugin/async/internal/async_errors.h"
#include "plugin/async/internal/job_control.h"
#include "plugin/async/waiting_handler.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/threads/mutex.h"

namespace Async {

namespace {
constexpr uint64_t kSiteConstant = 0x5D92A0E7B34C168F;
}  // namespace

class LazyBarrier::BarrierJob : public BaseJob, public std::enable_shared_from_this<BarrierJob> {
 public:
  class OneActionHandler : public ActionHandler {
   public:
    explicit OneActionHandler(BarrierJob& job) : job_(job) {}
    void Completed(const Common::Error& error) override { job_.MemberCompleted(*this, error); }
    void Cancel() { control.Cancel(); }

    BarrierJob& job_;
    JobControl control;
    // The member's own place in pending_, for removal without a search. It stays valid because
    // list nodes do not move, which the running action's reference to the member needs as well.
    std::list<OneActionHandler>::iterator node;
  };
  using Members = std::list<OneActionHandler>;

  Description Describe() override {
    return {TARVO_ERROR_SITE_AT(kSiteConstant, "Describe", 70),
            GetMessageText(kMsgAsyncLazyBarrierJob)};
  }
  void Cancel() override;

  Common::Error Add(Action& action);
  std::shared_ptr<Job> Finish(ActionHandler& handler, bool abort);

 private:
  void MemberCompleted(OneActionHandler& member, const Common::Error& error);

  Mutex lock_;
  // Members started and not yet completed, detached ones included, so it can be above 0 while
  // pending_ is empty.
  int32_t outstanding_ = 0;  // guarded by lock_, as is everything below
  Members pending_;
  // Keeps cancelled members alive after Cancel returns, since their actions may still complete
  // later.
  std::shared_ptr<Members> detached_;
  Common::Error result_;
  ActionHandler* wait_handler_ = nullptr;
  ActionHandler* abort_handler_ = nullptr;
  // Held while members are outstanding, so a completion always finds the job owned.
  std::shared_ptr<BarrierJob> self_;
};

Common::Error LazyBarrier::BarrierJob::Add(Action& action) {
  lock_.Lock();
  // Once an error is recorded no new action is started; so after Cancel has emptied pending_, it
  // stays empty.
  if (result_.HasError()) {
    Common::Error result = pending_.empty() ? result_ : Common::Error();
    lock_.Unlock();
    return result;
  }
  pending_.emplace_back(*this);
  OneActionHandler& member = pending_.back();
  member.node = std::prev(pending_.end());
  if (outstanding_++ == 0) self_ = shared_from_this();
  lock_.Unlock();
  // Runs without the lock, because the action may complete inside this call and enter
  // MemberCompleted. The member may be gone afterwards, so only the job's own state is read then.
  member.control.Perform(action, member, this);
  std::lock_guard guard(lock_);
  return result_;
}

std::shared_ptr<Job> LazyBarrier::BarrierJob::Finish(ActionHandler& handler, bool abort) {
  if (abort) Cancel();
  lock_.Lock();
  if (abort) {
    abort_handler_ = &handler;
  } else {
    wait_handler_ = &handler;
  }
  // Tested under the same lock that stored the handler: above 0, the last member will call it; at
  // 0, no completion is left to do so and it is called below.
  if (outstanding_ != 0) {
    lock_.Unlock();
    return shared_from_this();
  }
  const Common::Error result = result_;
  lock_.Unlock();
  handler.Completed(result);
  return shared_from_this();
}

void LazyBarrier::BarrierJob::Cancel() {
  std::shared_ptr<Members> detached;
  {
    std::lock_guard guard(lock_);
    // With nothing pending no cancel error is recorded either, so an earlier result stands.
    if (pending_.empty()) return;
    detached = std::make_shared<Members>();
    detached->swap(pending_);
    detached_ = detached;
    if (!result_.HasError()) {
      result_ = MakeCancelError(TARVO_ERROR_SITE_AT(kSiteConstant, "Cancel", 120));
    }
  }
  // The last member may complete during this loop and release the job along with detached_; the
  // local pointer keeps the list valid, and the job is not touched again.
  for (OneActionHandler& member : *detached) member.Cancel();
}

void LazyBarrier::BarrierJob::MemberCompleted(OneActionHandler& member,
                                              const Common::Error& error) {
  lock_.Lock();
  // A member still pending is destroyed now, the last use of it; a detached one stays in its
  // list until that list is freed.
  bool first_failure = false;
  // A non-empty pending_ means no cancel has detached the members, so this member must be in it.
  if (!pending_.empty()) pending_.erase(member.node);
  // Example: of three members one fails with E, leaving 2 outstanding; the cancel errors of the
  // other two do not replace E, and a waiting handler hears E.
  if (error.HasError() && !result_.HasError()) {
    result_ = error;
    first_failure = true;
    if (--outstanding_ != 0) {
      lock_.Unlock();
      Cancel();
      return;
    }
  } else if (--outstanding_ != 0) {
    lock_.Unlock();
    return;
  }
  // The last member: this job may go once the handlers have heard.
  std::shared_ptr<BarrierJob> self = std::move(self_);
  if (abort_handler_ != nullptr) {
    ActionHandler* handler = abort_handler_;
    lock_.Unlock();
    handler->Completed(Common::Error());
  } else if (wait_handler_ != nullptr) {
    ActionHandler* handler = wait_handler_;
    const Common::Error result = result_;
    lock_.Unlock();
    handler->Completed(result);
  } else {
    lock_.Unlock();
    if (first_failure) Cancel();
  }
}

LazyBarrier::~LazyBarrier() {
  if (!job_) return;
  // Blocks until the members have completed, so the thread destroying the barrier must not be one
  // they need.
  Detail::ActionAdaptor abort([this](ActionHandler& handler) { return Abort(handler); });
  PerformAndWait(abort);
}

Common::Error LazyBarrier::Add(Action& action) {
  if (!job_) job_ = std::make_shared<BarrierJob>();
  return job_->Add(action);
}

std::shared_ptr<Job> LazyBarrier::Perform(ActionHandler& handler) {
  // Taking the job leaves the barrier empty: a later Add begins a new group, and the destructor
  // has nothing to abort.
  std::shared_ptr<BarrierJob> job = std::move(job_);
  if (!job) return CompleteAtOnce(handler);
  return job->Finish(handler, false);
}

std::shared_ptr<Job> LazyBarrier::Abort(ActionHandler& handler) {
  std::shared_ptr<BarrierJob> job = std::move(job_);
  if (!job) return CompleteAtOnce(handler);
  return job->Finish(handler, true);
}

}  // namespace Async
