/*
 * Writes the exception now being handled to stderr, with its message when it derives from
 * `std::exception`.
 */
#include "plugin/foundation/internal/exception_trace.h"

#include <cstdio>
#include <exception>

namespace Common::Internal {

void TraceEscapedException(const char* where) noexcept {
  try {
    // Rethrows the current exception to learn its type, so call this only from within a handler:
    // with none active, `throw;` ends the program.
    throw;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: unexpected exception: %s\n", where, e.what());
  } catch (...) {
    std::fprintf(stderr, "%s: unexpected exception\n", where);
  }
}

}  // namespace Common::Internal
