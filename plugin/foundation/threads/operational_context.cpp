/*
 * Wraps the host library's get and set calls for the thread's context and turns their failure
 * results into traced errors. Reading degrades to null, while setting also throws.
 */
#include "plugin/foundation/threads/operational_context.h"

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/trace.h"

namespace {

// The line constant is added to this value to form an error's site id, so the ids do not move when
// the code does.
constexpr uint64_t kSiteConstant = 0x53719EEC37E2C48A;
constexpr int32_t kGetContextLine = 46;
constexpr int32_t kSetContextLine = 58;
constexpr int32_t kContextCallFlags = 1;

}  // namespace

namespace Core {

OperationalContext* OperationalContextAccessorImpl::GetContext() {
  OperationalContext* context = nullptr;
  if (GetOperationalContext(&context, kContextCallFlags)) return context;
  TraceError(1, InitError(TARVO_ERROR_SITE_AT(kSiteConstant, "GetContext", kGetContextLine),
                          kGetContextErrorCode));
  return nullptr;
}

void OperationalContextAccessorImpl::SetContext(OperationalContext* context) {
  if (SetOperationalContext(context, kContextCallFlags)) return;
  // Built once so that the traced error and the thrown one are the same.
  const Common::Error error = InitError(
      TARVO_ERROR_SITE_AT(kSiteConstant, "SetContext", kSetContextLine), kSetContextErrorCode);
  TraceError(1, error);
  throw error;
}

OperationalContextAccessorImpl& GetOperationalContextAccessor() {
  static OperationalContextAccessorImpl accessor;
  return accessor;
}

}  // namespace Core
