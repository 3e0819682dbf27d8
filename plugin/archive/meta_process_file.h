// Maintenance of an archive's metadata: a `MetaProcessFile` owns the archive's metadata stream
// and data stream and makes the operations that rewrite the metadata into a new stream, reading
// the archive through both. Consolidation writes the archive's valid item tree as one session
// (freeing dead data blocks when the sparse mode is 1); repair walks the item tree and always
// ends in an error. The operations borrow both streams: the `MetaProcessFile` must outlive them.
// An operation runs on one thread; `Stop` and `Cancel` may come from any (see operation.h).
//
//   auto file = CreateMetaProcessFile(std::move(metadata), std::move(data), 1);
//   std::unique_ptr<Operation> consolidate = file->CreateConsolidateOperation(std::move(fresh));
//   Common::Error error = consolidate->Execute();
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/archive/block/archive_stream.h"
#include "plugin/archive/block/operation.h"

namespace ArchiveApi {

class MetaProcessFile {
 public:
  virtual ~MetaProcessFile() = default;
  // `metadata` is the new stream the operation writes into; it goes with the operation.
  virtual std::unique_ptr<Operation> CreateConsolidateOperation(
      std::unique_ptr<NewStream> metadata) = 0;
  virtual std::unique_ptr<Operation> CreateRepairOperation(std::unique_ptr<NewStream> metadata) = 0;
};

// Takes both streams over (encrypted ones with their keys recovered); nothing is read yet. The data
// stream must give a read-write file when an operation runs. `sparse_mode` becomes the operations'
// save mode.
std::unique_ptr<MetaProcessFile> CreateMetaProcessFile(std::unique_ptr<Stream> metadata,
                                                       std::unique_ptr<Stream> data,
                                                       uint32_t sparse_mode);

}  // namespace ArchiveApi
