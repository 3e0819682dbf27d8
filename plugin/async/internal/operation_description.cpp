/*
 * Builds the errors that report a failed operation. One description formats fixed texts, and
 * another wraps any description and supplies a fallback when describing itself raises a
 * Common::Error. SafeCall runs the work and sends what it catches through such a wrapper.
 */
#include "plugin/async/internal/operation_description.h"

#include <string>

#include "plugin/async/internal/async_errors.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/text/message_format.h"

namespace Async {

Common::Error DebugTraceTextDescription::DescribeException(const Common::Error& cause) {
  if (code_ == 0) return cause;
  Common::Error error = InitTraceLevelError(site_, code_, error_text_);
  return SetErrorCause(error, cause);
}

Common::Error DebugTraceTextDescription::DescribeStdException(const std::exception& exception) {
  if (code_ == 0) return Common::Error();
  // A missing format becomes an empty one, so the formatter is not handed null.
  const std::u16string text = FormatMessageWithText(
      std_exception_text_ != nullptr ? std_exception_text_ : u"", exception.what());
  return InitTraceLevelError(site_, code_, text.c_str());
}

Common::Error DebugTraceTextDescription::DescribeUnknownException() {
  if (code_ == 0) return Common::Error();
  return InitTraceLevelError(site_, code_, unknown_exception_text_);
}

Common::Error SafeOperationDescription::DescribeException(const Common::Error& cause) {
  try {
    return wrapped_.DescribeException(cause);
  } catch (const Common::Error&) {
    // The caller still gets the original failure, only without the operation's own text around it.
    return cause;
  }
}

Common::Error SafeOperationDescription::DescribeStdException(const std::exception& exception) {
  try {
    return wrapped_.DescribeStdException(exception);
  } catch (const Common::Error&) {
    // There is no Common::Error to fall back on here, so a shared record is returned instead of
    // text built from the exception.
    return Common::Error::Share(GetOutOfMemoryErrorRecord());
  }
}

Common::Error SafeOperationDescription::DescribeUnknownException() {
  try {
    return wrapped_.DescribeUnknownException();
  } catch (const Common::Error&) {
    return Common::Error::Share(GetOutOfMemoryErrorRecord());
  }
}

Common::Error SafeCall(const std::function<void()>& work, OperationDescription& description) {
  try {
    work();
    // The empty error means success. A description with code 0 still reports a failure here,
    // because its DescribeException returns the cause.
    return Common::Error();
  } catch (const Common::Error& error) {
    SafeOperationDescription safe(description);
    return safe.DescribeException(error);
  }
}

Common::Error MakeDescriptionError(const Description& description) {
  return InitErrorWithMessage(description.site, kDescribedErrorCode, description.text.c_str());
}

}  // namespace Async
