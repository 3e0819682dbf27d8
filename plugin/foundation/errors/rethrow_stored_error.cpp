/*
 * Throws a copy, so the caller's stored error remains usable.
 */
#include "plugin/foundation/errors/rethrow_stored_error.h"

void RethrowStoredError(const Common::Error& error) { throw Common::Error(error); }
