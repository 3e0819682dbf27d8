/*
 * Routes the end of each action to one listener and gives the pool a blocking stop. Perform hands
 * the action to the registry with the client's handler as the record's data and the pool as
 * completion handler, so the outcome comes back through Completed. HardShutdown wraps the
 * registry's shutdown in an action and waits for it; the registry's destructor asserts if no
 * shutdown has finished by then.
 */
#include "plugin/async/internal/job_pool.h"

#include "plugin/async/action_adaptor.h"
#include "plugin/async/internal/async_errors.h"
#include "plugin/async/waiting_handler.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/trace.h"
#include "plugin/foundation/errors/utf8.h"
#include "plugin/foundation/text/message_format.h"

namespace Async {

namespace {
constexpr uint64_t kSiteConstant = 0x3CF08B61A27D945E;
}  // namespace

// The registry keeps a reference to entity_, so entity_ has to stay declared before registry_.
JobPool::JobPool(const Common::LineTag& site, const char* text, ActionHandler* default_handler)
    : text_(text),
      entity_(site, Utf8ToUtf16String(text)),
      registry_(entity_),
      default_handler_(default_handler) {}

std::shared_ptr<Job> JobPool::Perform(Action& action, std::shared_ptr<ActionHandler> handler) {
  return registry_.Perform(action, std::move(handler), *this);
}

void JobPool::Completed(const Common::Error& error, const std::shared_ptr<ActionHandler>& handler) {
  // The client's handler hides the default one, which in turn hides the trace: one listener per
  // completion.
  if (handler) return handler->Completed(error);
  if (default_handler_ != nullptr) return default_handler_->Completed(error);
  // With nobody listening, success and expected ends are dropped; other errors are traced as the
  // cause of an "unhandled" error.
  if (!error.HasError() || IsExpectedEnd(error)) return;
  Common::Error unhandled =
      InitErrorWithMessage(TARVO_ERROR_SITE_AT(kSiteConstant, "Completed", 90), kUnhandledErrorCode,
                           GetMessageText(kMsgAsyncUnhandledError));
  TraceError(3, SetErrorCause(unhandled, error));
}

void JobPool::HardShutdown() {
  Detail::ActionAdaptor shutdown(
      [this](ActionHandler& handler) { return registry_.Shutdown(handler, true); });
  const Common::Error outcome = PerformAndWait(shutdown);
  if (!outcome.HasError() || IsExpectedEnd(outcome)) return;
  const std::u16string text =
      FormatMessageWithText(GetMessageText(kMsgAsyncShutdownFailed), text_.c_str());
  Common::Error failure =
      InitTraceLevelError(TARVO_ERROR_SITE_AT(kSiteConstant, "HardShutdown", 130),
                          kShutdownFailedErrorCode, text.c_str());
  TraceError(1, SetErrorCause(failure, outcome));
}

}  // namespace Async
