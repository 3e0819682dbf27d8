// The storage writer of the ranked storage: one per modifying session. `OpenRoot` records the
// session's bunch in the writer database and returns the writer stack of its items; `Save` puts the
// bunch's rank databases into the place, `Close` the storage version, the chain list and the writer
// database (under the name of the bunch just written). The writer shares what it is given and
// closes only the writer database's connection (in `Close`) and the bunch's read-write connection
// (in `Save`).
//
// One caller at a time, except that property-name ids may be saved from any thread writing items.
// Errors: 0x15D0016 from `OpenRoot` outside an append mode, 0x165001C when appending to a corrupted
// newest bunch, 0x15D0034 for an archive version beyond 32 bits, 0x15D001F ("StoragesCoordinator")
// when the coordinator is needed and missing; errors of the place, SQLite and the mirrors pass.
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/foundation/errors/optional.h"
#include "plugin/items/item_storage.h"

namespace Data {
class Database;
}

namespace AppBackup {

class ArchivePlace;
class FileMirroringEngine;
class ReadWriteBunchProvider;
class RenamingMirroringEngine;

inline constexpr std::uint32_t kLastBunchCorruptedErrorCode = 0x165001C;

// `writer_database` was opened through `meta_engine`; `rank_engine` mirrors the rank databases the
// provider writes. The last ids are those `ValidateStorageChains` found (layout 1: the highest
// recorded bunch for both). `mode` is the session's open mode; bit 31 is ignored.
std::shared_ptr<ItemStorageWriter> CreateSqliteRankedStorageWriter(
    std::shared_ptr<ArchivePlace> place, std::uint32_t mode,
    std::shared_ptr<Data::Database> writer_database,
    Core::Optional<std::uint64_t> last_intact_bunch, Core::Optional<std::uint64_t> last_bunch,
    std::shared_ptr<ReadWriteBunchProvider> bunch_provider,
    std::shared_ptr<RenamingMirroringEngine> meta_engine,
    std::shared_ptr<FileMirroringEngine> rank_engine);

}  // namespace AppBackup
