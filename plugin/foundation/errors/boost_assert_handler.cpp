// Routes the assertions of the Boost headers the module uses to the safe-assertion handler, so a
// failed Boost check is reported like any other and the process goes on unless told otherwise.
// The library's users see BOOST_ENABLE_ASSERT_HANDLER (set by the build).
#include <boost/assert.hpp>

#include "plugin/foundation/errors/safe_assert.h"

namespace boost {

void assertion_failed(char const* expression, char const*, char const* file, long line) {
  SafeAssertFailed(expression, file, static_cast<int32_t>(line));
}

void assertion_failed_msg(char const* expression, char const*, char const*, char const* file,
                          long line) {
  SafeAssertFailed(expression, file, static_cast<int32_t>(line));
}

}  // namespace boost
