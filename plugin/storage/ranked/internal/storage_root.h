// The root item reader of a ranked storage: its children are the session items of the writer
// database whose backup time lies in the time range of an actual bunch, once per such bunch, each
// read by a hierarchical item reader over its bunch's databases and shown with its chain. Every
// other question answers as an absent item. Each root keeps the item reading databases of the
// bunches it met, rebuilt when the bunch provider hands out new objects for a bunch.
//
// Thread-safe: each root query prepares its own command on the writer database's connection, and
// the bunch cache is guarded by a mutex of the root's. Errors: SQLite's, the bunch provider's and
// the databases', as thrown; a failing call loses the readers it had made.
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/foundation/errors/optional.h"
#include "plugin/items/item_reader.h"
#include "plugin/storage/chains/storage_utilities.h"

namespace Data {
class Database;
}  // namespace Data

namespace AppBackup {

class ItemStorageReader;
class LinkResolver;
class ReadonlyBunchProvider;

// `storage` is the reader whose session items these are (their wrappers ask it for its storage
// information); `actual_chains` says which bunches are shown.
std::unique_ptr<ItemReader> CreateSqliteRankedStorageRoot(
    std::shared_ptr<const ItemStorageReader> storage,
    std::shared_ptr<Data::Database> writer_database,
    std::shared_ptr<ReadonlyBunchProvider> bunch_provider,
    std::shared_ptr<ExistenceRegistry> actual_chains, std::shared_ptr<LinkResolver> resolver,
    const Core::Optional<std::uint32_t>& archive_version);

}  // namespace AppBackup
