// The blob files of a bunch: one file of the archive place per rank, "bunch_<id>_rank_<r>_blob",
// holding the plain concatenation of blob bytes in the order they were appended (no header, no
// lengths, no padding). Callers address a file by its key, `GetRankBlobName(rank)`.
// `PositionalWriter` appends and says where the bytes landed; `PositionalReader` reads ranges.
//
// Both serialise their calls with a mutex of their own and keep every file they opened (the writer
// until `Close`, the reader for its life). Errors: the place's and the file's as thrown; 0x15D0130
// when an existing file's end cannot be found; a file that takes fewer bytes than given without
// an error of its own gives 0x40004 "The disk is full.".
//
//   ByteRange where = writer->GetStream(GetRankBlobName(2), bytes);  // {file size before, n}
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "plugin/storage/chains/positional_reader.h"

namespace AppBackup {

class ArchivePlace;
class Buffer;

class PositionalWriter {
 public:
  // Appends the bytes to the key's file, creating it on first use; an empty buffer appends nothing
  // and tells where the next bytes will land.
  virtual ByteRange GetStream(const std::u16string& key, const Buffer& data) = 0;
  // Flushes every file opened since the last `Close` and forgets them; after a failed flush all
  // stay registered, so the next `Close` tries them all again.
  virtual void Close() = 0;
  virtual ~PositionalWriter() = default;
};

std::unique_ptr<PositionalWriter> CreateMultiFilePositionalWriter(
    std::shared_ptr<ArchivePlace> place, std::uint64_t bunch_id);
std::unique_ptr<PositionalReader> CreateMultiFilePositionalReader(
    std::shared_ptr<ArchivePlace> place, std::uint64_t bunch_id);

}  // namespace AppBackup
