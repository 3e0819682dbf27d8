// Input files that read back what the compressing files wrote: an LZ4 frame (recognised by its
// magic number) or raw deflate data with its marker and CRC-32 trailer. Only the first unit of a
// source is read.
//
// The readers keep errors in their slot: 0x207000D for data the decompressor refuses, 0x2070009
// for a CRC mismatch, 0x40002 "The end of the file has been reached." for a source that ends
// inside a unit (after the bytes that could be decoded), source errors moved in unchanged. An
// empty source reads as empty. One thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/file/model/file_object.h"

namespace Backup::Streams::Compression {

// `OpenDecompressingIFile` for raw deflate with the CRC checked.
std::unique_ptr<i_file> CreateDecompressingIFile(std::shared_ptr<i_file> source);

// Looks at the source's first four bytes (and replays them): an LZ4 frame reader, or a zlib
// reader with the windowBits of `window_mode` (see `GetZlibWindowSize`; an unknown mode throws
// 0x2070009). With `verify`, the deflate data is followed by the marker and, when it is 1, the
// CRC-32 of the data.
std::unique_ptr<i_file> OpenDecompressingIFile(std::shared_ptr<i_file> source, uint32_t window_mode,
                                               bool verify);

}  // namespace Backup::Streams::Compression
