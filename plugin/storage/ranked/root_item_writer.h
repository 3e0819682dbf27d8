// The item writers of one session of the ranked storage. The root writer stores nothing itself:
// it creates the session items (stored in the writer database, rank 0) and, when closed, flushes
// the bunch's items buffer and stores the blob ranks. Every item below it is written by a layout
// writer that gathers the item in an `ItemHeader` and hands it to the items buffer when closed;
// blob bytes go at once to the bunch's blob files. Every writer below the root is wrapped in a
// blob-rank gathering writer.
//
// The root comes back wrapped in a `ThreadSafeItemWriterDelegate`, so its children too: callers
// may write sibling subtrees on several threads, but use one item's writer and its blob streams
// from one thread at a time and close an item's blob streams before the item.
//
// Errors: 0x15D0015 once a writer is closed (a root: no longer active); 0x165000B for an empty
// property map; 0x15D0016 for what the writers do not offer (paths, referenced children, and every
// data operation of the root); 0x1650030 for a reference back to itself, its item or an ancestor.
// Errors of the buffer, the blob files and the databases pass through.
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/items/item_writer.h"

namespace AppBackup {

class BlobRankStatistics;
class ItemsBuffer;
class PositionalWriter;
class RankedDatabaseProvider;
struct EncodingContext;

std::unique_ptr<ItemWriter> CreateSqliteRankedRootWriter(
    std::shared_ptr<ItemsBuffer> items_buffer, std::shared_ptr<PositionalWriter> blob_writer,
    std::shared_ptr<RankedDatabaseProvider> database_provider,
    std::shared_ptr<BlobRankStatistics> statistics,
    std::shared_ptr<EncodingContext> encoding_context, std::uint32_t archive_version);

}  // namespace AppBackup
