// The storage reader of a ranked storage: which bunches (its chains) it holds, the bunches of
// backup times (its versions) and back, its archive version, and the root reader of its session
// items, after filling the session's property name encoder from the writer database. Checking and
// replicating are refused with 0x15d0016.
//
// Shared by the session; call `SetCoordinator` before the chain questions and the root (until
// then, the known bunches count as actual). The bunch-file existence cache locks itself; the
// writer database's connection is not locked, every question prepares its own commands. Errors:
// 0x15d0034 for a property id above 16 bits; SQLite's and the place's as thrown.
#pragma once

#include <memory>

#include "plugin/items/item_storage.h"

namespace Data {
class Database;
}  // namespace Data

namespace AppBackup {

class ArchivePlace;
class ReadonlyBunchProvider;

// `place` is the plain place (never a decrypting one); reads the archive version now.
std::shared_ptr<ItemStorageReader> CreateSqliteRankedStorageReader(
    std::shared_ptr<ArchivePlace> place, std::shared_ptr<Data::Database> writer_database,
    std::shared_ptr<ReadonlyBunchProvider> bunch_provider);

}  // namespace AppBackup
