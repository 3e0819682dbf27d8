// The error about a file that the plug-in names for the user: a host may show an error's first
// line alone, so that line says which file and why, besides the chain that carries the cause.
#pragma once

#include <string>

#include "platform/hostcommon/error.h"

// What the named file is, which picks the words that name it.
enum class NamedFile {
  kArchiveEntry,  // an entry of the host's archive: "Archive entry '<name>': <why>. " first
  kScratchFile,   // a file of the plug-in's local scratch space: " Scratch file '<name>': <why>"
};

// 0x15d0130 at `site` with `cause`, its words the cause's deepest: the system's for a failed call
// rather than the layers' "failed to perform the file operation" above them (`GetRootCauseText`).
// For an archive entry, the user's to put right, they lead with the entry's name (UTF-8), and
// "An invalid file has been detected." follows; for a scratch file they follow that text.
Common::Error NamedFileError(const Common::LineTag& site, NamedFile kind, const std::string& name,
                             const Common::Error& cause);
