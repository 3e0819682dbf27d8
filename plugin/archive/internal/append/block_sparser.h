// The sparse pass of an appended archive's save: the data file's allocation below the continued
// archive's end, less every range a valid item (of the continued archive or of the session being
// written) still uses, goes back to the file system as holes. Items below an invalidated one count
// as invalidated unless an item links to them or to an item between. One pass per save, on the
// saving thread; the stream writer may append behind the old end meanwhile. Errors of the item walk
// and of the file are returned; a file system that cannot free space is traced and counts as
// success.
//
//   FileBlockSparser sparser;  // handed to the output archive, which runs it at `Save`
#pragma once

#include <cstdint>

#include "plugin/archive/internal/write/output_archive.h"
#include "plugin/file/operations/sparse_map.h"

namespace ArchiveApi {

class DataBlockSparser {
 public:
  // Reads the data file's allocation over the old data; errors of the file are thrown.
  DataBlockSparser(OutputArchive& output, InputArchive& input);

  // Frees the ranges no valid item uses; empty on success. On a failed walk both sizes are unknown.
  Common::Error SparseBlocks();
  // True when nothing was left to free.
  bool IsNothingToSparse();
  // Kind 0: bytes of the old data still in use; all ones when unknown.
  const uint64_t (&GetSparserSizes() const)[kDataKindCount] { return sizes_; }

 private:
  void CollectRangesInUse();
  bool IsLinkTarget(uint64_t item_id);
  void HandleItem(InputItem& item, uint8_t state);
  void ExcludeRange(uint64_t begin, uint64_t size);

  OutputArchive& output_;
  InputArchive& input_;
  const uint64_t data_end_;
  uint64_t sizes_[kDataKindCount];
  SparseMap working_;
  SparseMap measuring_;  // the same exclusions, never executed: what stays in use
};

// The `BlockSparser` of archives continued over their own data file.
class FileBlockSparser final : public BlockSparser {
 public:
  Result Sparse(OutputArchive& output, InputArchive& input) override;
};

}  // namespace ArchiveApi
