// The outermost writer of a session: notes the backup time of every session item created through
// it and, when the session's root closes, widens the bunch's [firstTime, lastTime] in the writer
// database in one transaction (a NULL time is set, a wider one kept). A session that created no
// session item leaves the bunch row alone.
//
// Thread-safe for session items created on several threads (the time list has a mutex; the
// wrapped root guards itself). Errors of the wrapped writer pass through; the update's pass
// through `ProcessSqliteRankedStorageError`.
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/items/item_writer.h"

namespace Data {
class Database;
}

namespace AppBackup {

std::unique_ptr<ItemWriter> CreateBackupTimeGatheringWriter(
    std::shared_ptr<ItemWriter> writer, std::shared_ptr<Data::Database> writer_database,
    std::uint64_t bunch_id);

}  // namespace AppBackup
