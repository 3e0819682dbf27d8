// Output files that compress everything written to them into a target file, one unit per
// finishing `Flush`: raw deflate data (zlib's, or the fast encoder's) followed by a 4-byte marker
// and, when the marker is 1, the CRC-32 of the data; or one LZ4 frame. The decompressing files
// read both back.
//
// The objects keep errors in their slot (target errors moved in unchanged) and refuse work after
// the finishing `Flush` with 0x2070007. Destroying an unfinished object without an error flushes
// it. The caller keeps its own reference to the target. One thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/file/model/file_object.h"

namespace Backup::Streams::Compression {

inline constexpr uint32_t kDeflateAlgorithm = 0;
inline constexpr uint32_t kLz4Algorithm = 1;

// Algorithm 1: an LZ4 frame (the level is not used). Otherwise levels 2, 3 and 12: the fast zip
// encoder over the whole unit at `Flush`; any other level: zlib deflate (0 and 1 store, 2 to 10
// are zlib levels 1 to 9, 11 and 12 level 1). `restartable` lets a zlib stream begin a new unit
// with the next `Write` after a `Flush`; the LZ4 and fast zip kinds cannot restart, so they refuse
// it with 0x4001f "Invalid usage." in the new object's slot.
std::unique_ptr<o_file> CreateCompressingStream(std::shared_ptr<o_file> target, uint32_t level,
                                                bool write_checksum, bool restartable,
                                                uint32_t algorithm);

// zlib's windowBits for a window mode: 0 raw deflate (-15), 1 zlib (15), 2 gzip (31). Throws
// 0x2070009 for any other mode.
int GetZlibWindowSize(uint32_t mode);

}  // namespace Backup::Streams::Compression
