// Blob output of an item being written: the bytes go at once to the rank's blob file of the bunch
// through its `PositionalWriter`, and `Close` records where they went in the item's header. The
// stream handed out is a `RandomAccessOutputStreamStub` (appends only) over a `BlobOutputStream`.
//
// A blob must occupy one contiguous range: a write that lands anywhere but right after the blob's
// previous bytes (another blob of the same rank appended in between) raises 0x15E001B "Blob
// interleaving is not supported." (its bytes are already in the file). `Close` after the item's
// header was handed to the items buffer raises 0x15D0015. The stub serialises its own calls.
#pragma once

#include <cstdint>
#include <memory>

namespace AppBackup {

class ItemHeader;
class OutputStream;
class PositionalWriter;

inline constexpr std::uint32_t kBlobInterleavingErrorCode = 0x15E001B;

// Learns the blob's start by appending no bytes to the rank file, creating it if needed.
std::unique_ptr<OutputStream> CreateBlobOutputStream(std::shared_ptr<PositionalWriter> writer,
                                                     std::shared_ptr<ItemHeader> header,
                                                     std::uint8_t tag, std::uint32_t rank);

}  // namespace AppBackup
