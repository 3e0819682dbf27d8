// The engine's own opens of its mirror files. Their folder is private to the saving process, but
// whoever has the rights can still put a symbolic link or a FIFO where a mirror goes: the root
// process must neither write through the one nor wait forever on the other.
//
// Free functions, safe from any thread. Errors are thrown as `Common::Error`.
#pragma once

#include <memory>
#include <string>

#include "plugin/file/local/posix_file.h"

namespace AppBackup {

// `path` (UTF-8) opened with open(2) `flags` (a created file gets 0600), shared (no whole-file
// lock), and only as a regular file: never through a symbolic link, never waiting on a FIFO.
// Throws the `NamedFileError` of the scratch file with the system's error as the cause.
std::unique_ptr<posix_file> OpenMirrorFile(const std::string& path, int flags);
// Throws the `NamedFileError` of the scratch file when something that is not a regular file is at
// `path` (a link is not followed); nothing there passes.
void RequireNoIrregularFile(const std::string& path);

}  // namespace AppBackup
