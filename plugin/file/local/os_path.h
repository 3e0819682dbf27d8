// Helpers between the error-slot style of the file objects and callers that work with
// exceptions: the running executable's path, an existence test, and turning an object's pending
// error into a thrown `Common::Error`.
#pragma once

#include <memory>
#include <string>

#include "platform/hostcommon/error.h"
#include "plugin/file/model/dir_object.h"

// The path of the running executable; empty when it cannot be read. Cut at 4096 bytes.
std::u16string GetExecutablePath();

// True when `path` names an existing entry; false when it or its directory is missing. Other
// failures throw 0x25e0002 "Cannot stat file." with the path as parameter and the cause.
bool FileExist(const std::u16string& path);

// Throws 0x25e0019 at `site`, with the pending error as cause, when `object`'s slot holds one.
void ThrowFileObjectError(const Common::LineTag& site, file_object& object);

// For calls that return a new object: takes `called`'s error out, then checks `returned` like
// `ThrowFileObjectError`; a null `returned` throws the taken error itself (or 0x25e0019 without
// one).
void TakeAndThrowFileError(const Common::LineTag& site, file_object* returned, file_object& called);

// The directory holding the last component of `path`, opened from the working directory; `path`
// is left on that component. Throws the working directory's error.
std::unique_ptr<i_dir> OpenParentOfPath(const char16_t*& path);
