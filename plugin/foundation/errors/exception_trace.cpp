#include "plugin/foundation/errors/exception_trace.h"

#include <exception>
#include <new>
#include <string>

#include "platform/hostcommon/error.h"
#include "plugin/foundation/errors/trace.h"

namespace Common::Internal {

namespace {

// Nobody handled the failure: trace it as one.
constexpr int32_t kEscapedFailureLevel = 4;

}  // namespace

void TraceEscapedException(const char* where) noexcept {
  try {
    try {
      throw;
    } catch (const Common::Error& error) {
      TraceError(kEscapedFailureLevel, error);
    } catch (const std::exception& e) {
      const std::string text = std::string("Unexpected exception in ") + where + ": " + e.what();
      TraceAnsiText(kEscapedFailureLevel, 0, 0, text.c_str());
    } catch (...) {
      const std::string text = std::string("Unexpected exception in ") + where;
      TraceAnsiText(kEscapedFailureLevel, 0, 0, text.c_str());
    }
  } catch (...) {
    // Tracing itself failed (memory): nothing more can be done here.
  }
}

}  // namespace Common::Internal
