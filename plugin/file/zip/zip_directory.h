// A zip archive as a read-only, flat directory: entries are addressed by their full stored names
// ("bg/resource.xml", matched without regard to ASCII case, "\" standing for "/"), nothing can be
// written and sub-directories cannot be opened. Stored and deflated entries can be read; an entry
// is checked against its CRC-32 by the read after its last byte. Entries cannot be rewound.
//
// The central directory is read and checked once, at opening: every record must lie inside it, so
// a malformed archive is refused instead of read out of bounds. The directory, its copies and its
// open entries share the source; one recursive lock serialises every use of the source's position,
// so entries may be read from different threads. Iterators and identifiers keep the archive alive.
#pragma once

#include <memory>

#include "plugin/file/model/dir_object.h"

// The archive in `source` (found as `SearchCentralDirInElf` finds it), or null when it cannot be
// opened; the source then goes with it.
std::unique_ptr<si_dir> OpenZipDirectory(std::unique_ptr<ri_file> source);
