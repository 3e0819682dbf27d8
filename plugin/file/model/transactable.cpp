/*
 * Ends an object through one atomic switch from 1 to 0: whichever of `Commit` and
 * `RollbackIfActive` makes the switch calls `Finalize`, while a late commit throws and a late
 * rollback returns quietly.
 */
#include "plugin/file/model/transactable.h"

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/trace.h"

namespace AppBackup {
namespace {

constexpr uint64_t kSiteConstant = 0x3E6B90D4C7A15F20;

Common::Error MakeInvalidObjectError(const Common::LineTag& site) {
  return InitErrorWithMessage(site, kInvalidObjectErrorCode, GetMessageText(kMsgObjectIsInvalid));
}

}  // namespace

bool Transactable::TryFinish() {
  int32_t active = 1;
  return state_.compare_exchange_strong(active, 0, std::memory_order_seq_cst);
}

void Transactable::Commit() {
  // The switch precedes `Finalize`, so when that throws, the destructor's rollback finds the
  // object finished and does not finalize again.
  if (!TryFinish()) throw MakeInvalidObjectError(TARVO_ERROR_SITE_AT(kSiteConstant, "Commit", 27));
  Finalize(true);
}

void Transactable::CheckActive(const Common::LineTag& site) const {
  // This check reserves nothing: another thread may finish the object right after it.
  if (state_.load(std::memory_order_relaxed) == 0) throw MakeInvalidObjectError(site);
}

void Transactable::RollbackIfActive(int32_t trace_level) {
  if (!TryFinish()) return;
  try {
    Finalize(false);
  } catch (const Common::Error& error) {
    TraceErrorToHost(trace_level >= 1 && trace_level <= 5 ? trace_level : 4, error);
  }
}

}  // namespace AppBackup
