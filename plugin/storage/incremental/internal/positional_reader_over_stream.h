// A `PositionalReader` over one readable file, for blob bytes that lie in a single stream rather
// than in a bunch's per-rank files: every `ReadBlock` seeks, then reads the range in one call into
// one buffer (fewer bytes at the end of the file); the key is ignored. No lock: each blob stream
// that needs one gets a file of its own.
//
// Errors: the file's own, from the seek and the read (0x15d0012 with the file's error as cause);
// `GetSize` raises 0x15d0130 "An invalid file has been detected." with the file's error as cause.
#pragma once

#include <memory>

#include "plugin/storage/chains/positional_reader.h"

class ri_file;

namespace AppBackup::Incremental {

std::unique_ptr<PositionalReader> CreatePositionalReaderOverStream(std::unique_ptr<ri_file> file);

}  // namespace AppBackup::Incremental
