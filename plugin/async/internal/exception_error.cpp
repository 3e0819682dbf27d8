/*
 * Converts the exception in flight into an error by rethrowing it and sorting it by type, with an
 * outer handler for failures during the conversion itself.
 */
#include "plugin/async/internal/exception_error.h"

#include <exception>
#include <new>
#include <string>

#include "plugin/async/internal/async_errors.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/utf8.h"
#include "plugin/foundation/text/message_format.h"

namespace AppBackup::Concurrency::Detail {

Common::Error ErrorFromAnyException(const Common::LineTag& site, const char* operation) noexcept {
  try {
    try {
      // Rethrows the exception the caller is handling; with none active, this statement would end
      // the process through std::terminate.
      throw;
    } catch (const Common::Error& error) {
      return error;
    } catch (const std::bad_alloc&) {
      // Must stand before the std::exception handler, which would otherwise catch bad_alloc as its
      // base class and start building strings while memory is short.
      return ErrorFromCurrentException(GetEmptyError());
    } catch (const std::exception& e) {
      const std::u16string text =
          FormatWithTwoArguments(GetMessageText(kMsgAsyncStdException),
                                 Utf8ToUtf16String(operation), Utf8ToUtf16String(e.what()));
      // An exception thrown while this text is built leaves the inner try and lands in the outer
      // handler, so it never meets the noexcept boundary.
      return InitErrorWithMessage(site, Async::kStdExceptionErrorCode, text.c_str());
    } catch (...) {
      const std::u16string text = FormatWithArgument(GetMessageText(kMsgAsyncUnknownException),
                                                     Utf8ToUtf16String(operation));
      return InitErrorWithMessage(site, Async::kUnknownExceptionErrorCode, text.c_str());
    }
  } catch (...) {
    // Building the text failed (memory): the shared record still says what happened.
    return Common::Error::Share(GetOutOfMemoryErrorRecord());
  }
}

}  // namespace AppBackup::Concurrency::Detail
