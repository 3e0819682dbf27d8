// Reading the footer at the end of a stream laid out as
//   [payload][N footer bytes][N: u64 little-endian]
// Both functions borrow the file and throw `Common::Error` on any failure: a length reaching
// before the stream's start is the file's own seek error, or 0x4000d "The file is corrupted." from
// a file that accepts any position.
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/file/model/file_object.h"
#include "plugin/foundation/text/buffer.h"

// Leaves the position at the first footer byte and returns N. A length field above 2^63 - 8,
// which no position can satisfy, is 0x4000d "The file is corrupted.".
uint64_t SeekFooter(ri_file& file);
// The N footer bytes; leaves the position just after them.
std::unique_ptr<AppBackup::Buffer> ReadFooter(ri_file& file);
