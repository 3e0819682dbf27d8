// The write session over the storages' item writers: roots come from a `StorageWriterFactory`,
// and posted batches run one at a time, in posting order, on one worker of the session's own
// behind a queue of "BackupBatchQueueLimit" batches (16 by default). Items of storages that
// defer while blobs are open wait to be closed until the session has no open blob; references are
// added as child references or, when the options ask for data copying, as deep copies.
//
// The session shares the factory, the canceller (checked before every operation of a batch) and
// the link resolver. `OpenStorageItem` may be called while a batch executes: it opens the root
// at once and enters it once that batch is done. A batch that fails ends the session's work:
// `PostBatch` and `Close` then throw its error, and the batches queued after it never run. From
// `Close` on, batches are refused with 0x15d0015, a post still waiting for room included; those
// queued before it run.
#pragma once

#include <memory>

#include "plugin/bridge/write_session.h"
#include "plugin/foundation/threads/canceller.h"
#include "plugin/items/archive_session_options.h"
#include "plugin/items/link_resolver.h"

namespace AppBackup {

// `options` is read here only. Makes an item data copier when the options ask for one.
std::unique_ptr<WriteSession> CreateWriteSessionOverItemWriters(
    std::shared_ptr<StorageWriterFactory> factory, std::shared_ptr<Canceller> canceller,
    std::shared_ptr<LinkResolver> resolver, const ArchiveSessionOptions& options);

}  // namespace AppBackup
