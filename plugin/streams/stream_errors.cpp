/*
 * Builds errors from a site, a code and a cause, and throws them; a file's error is first taken
 * out of the file object so that it can travel as the cause.
 */
#include "plugin/streams/stream_errors.h"

#include "plugin/file/model/file_object.h"
#include "plugin/foundation/errors/error.h"

Common::Error MakeStreamError(const Common::LineTag& site, uint32_t code,
                              const Common::Error& cause) {
  Common::Error error = InitError(site, code);
  // An empty cause is not linked, so the chain ends here.
  if (cause.HasError()) SetErrorCause(error, cause);
  return error;
}

void RaiseError(const Common::LineTag& site, uint32_t code, const Common::Error& cause) {
  throw MakeStreamError(site, code, cause);
}

void RaiseFileError(const Common::LineTag& site, file_object& file, uint32_t code) {
  if (!file.HasError()) return;
  RaiseError(site, code, TakeFileObjectError(file));
}

void ThrowError(const Common::Error& error) { throw error; }
