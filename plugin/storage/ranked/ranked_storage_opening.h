// Opening the ranked storage of an archive place for a session. `OpenSqliteRankedStorage` checks
// the stored layout version and either opens the storage for reading or hands over to
// `OpenSqliteRankedStorageForModifying`, which opens (or creates) it for writing. Both name their
// candidate "SqliteRanked"; a storage newer than this code, or one without a usable writer
// database, gets a candidate without reader and writer (a newer one with a warning traced).
//
// Place layout: storage properties "SqliteRanked.version", "SqliteRanked.meta" (layout 1: the one
// writer database's name), "SqliteRanked.chains", "SqliteRanked.chains.corrupted" and
// "SqliteRanked.encryption" (present when the rank databases are encrypted; the writer database
// keeps it too, as a row of its table storageMarks, for places that keep no properties); entries
// bunch_<id>_rank_<r>_meta.sqlite (r = 0: a layout-2 bunch's writer database) and
// bunch_<id>_rank_<r>_blob. Only the rank databases pass through the encrypting place.
//
// Runs on the caller's thread. Errors: 0x15e001f when a protected storage is modified without
// encryption, or encryption is asked with an empty password (before the storage is marked);
// 0xac0001 for layout 1 without "SqliteRanked.meta" when modifying; the place's, SQLite's and the
// mirrors' as thrown.
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/items/archive_session_options.h"
#include "plugin/items/storage_candidate.h"

namespace AppBackup {

class ArchivePlace;
class StorageVersion;

// Bit 31 of `mode` is ignored; 0 reads, anything else modifies.
StorageCandidate OpenSqliteRankedStorage(const std::shared_ptr<ArchivePlace>& place,
                                         std::int32_t mode, const ArchiveSessionOptions& options);

// `version` is the storage's version object over `place`.
StorageCandidate OpenSqliteRankedStorageForModifying(const std::shared_ptr<ArchivePlace>& place,
                                                     std::int32_t mode,
                                                     const ArchiveSessionOptions& options,
                                                     StorageVersion& version);

}  // namespace AppBackup
