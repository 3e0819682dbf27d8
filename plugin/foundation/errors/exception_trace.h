#pragma once
// Reports the exception being handled (call only inside a catch block) to the host's trace, so
// that a failure escaping a thread's work or a callback is recorded without ending the process.

namespace Common::Internal {

void TraceEscapedException(const char* where) noexcept;

}  // namespace Common::Internal
