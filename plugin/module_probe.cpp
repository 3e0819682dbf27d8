/*
 * Fills one constant table of plain function pointers through which a host drives the module's own
 * error, trace, job, catalog, locale and archive code. The exported getter hands out the table's
 * address, and its entries can be called in any order. The joined locale text is the one thing
 * kept between calls.
 */
#include "plugin/module_probe.h"

#include <string>

#include "plugin/addon/module_resources.h"
#include "plugin/archive/block/stream_writer.h"
#include "plugin/async/service.h"
#include "plugin/async/waiting_handler.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/trace.h"

namespace {

constexpr uint64_t kSiteConstant = 0x6B1F0C5E2A9D4471;

void ThrowChainedError(const char* expression) {
  Common::Error error =
      InitErrorWithMessage(TARVO_ERROR_SITE(kSiteConstant), kInvalidObjectErrorCode,
                           GetMessageText(kMsgObjectIsInvalid));
  SetErrorCause(error, MakeExpressionError(TARVO_ERROR_SITE(kSiteConstant), expression));
  throw error;
}

void TraceProbeText(int32_t level, const char16_t* text) { TraceText(level, 0, 0, text); }

uint32_t RunPooledJob() {
  class NoWork : public Async::Work {
   public:
    Common::Error Execute() override { return {}; }
    void Cancel() override {}
  } work;
  // `work` and `done` are locals, so the wait below must end before they go out of scope.
  Async::WaitingHandler done;
  Async::GetThreadPoolService()->PerformWork(work, done);
  return done.Wait().GetCode();
}

const char* JoinedLocales() {
  // Static, so the returned pointer outlives the call; built once even if threads race here.
  static const std::string joined = [] {
    std::string text;
    for (const std::string& locale : AppBackup::GetModuleLocales()) {
      // "en" then "de" gives "en,de"; no locales give "".
      text += (text.empty() ? "" : ",") + locale;
    }
    return text;
  }();
  return joined.c_str();
}

uint32_t StartStreamWriter() {
  return ArchiveApi::AcquireStreamWriter().GetCompressionThreadCount();
}

// Filled by position, so keep the order of the struct's fields: `RunPooledJob` and
// `StartStreamWriter` share a signature, and swapping them would still compile.
const ModuleProbe kProbe = {ThrowChainedError, TraceProbeText, RunPooledJob,
                            GetMessageText,    JoinedLocales,  StartStreamWriter};

}  // namespace

extern "C" const ModuleProbe* TEST_GetModuleProbe() { return &kProbe; }
