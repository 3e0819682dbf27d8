#include "plugin/module_probe.h"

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

const ModuleProbe kProbe = {ThrowChainedError, TraceProbeText};

}  // namespace

extern "C" const ModuleProbe* TEST_GetModuleProbe() { return &kProbe; }
