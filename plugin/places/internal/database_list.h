// The archive's list of its databases ("tarvo-databases.list"): every database a finished switch
// put into the archive. Databases are never removed from an archive, so one the list names that is
// missing or empty is damage (removed, or emptied, by the disk or someone's hand), said as such by
// every reader and writer, never an archive that merely holds fewer backups. Each rank database
// carries its archive's identity besides, checked as it opens (plugin/storage/ranked).
//
// The entry holds "TVDBLIST", u32 version 1, u32 count n, n times u32 length and the UTF-8 name,
// then the CRC-32 (zlib) of every byte before it; little-endian. It is written, whole and flushed,
// as a switch ends: after its copies, before its record is cleared, so a kill before it leaves
// the record, and the writer that finishes the switch writes it. An archive written before has
// none: the first switch finished lists what the archive holds then (`FindArchiveDatabases`) with
// what it switched. A list that fails its check is traced as a warning and counts as none.
//
// Errors are thrown as `Common::Error`; nothing here is thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "plugin/foundation/errors/error_site.h"
#include "plugin/places/host_archive.h"

namespace AppBackup {

// A database the archive lists is missing or empty.
inline constexpr std::uint32_t kArchiveDatabaseLostErrorCode = 0x15E0038;

}  // namespace AppBackup

namespace AppBackup::Detail {

inline constexpr char kDatabaseListEntry[] = "tarvo-databases.list";

// The list the archive holds; empty when it has none (or one that fails its check).
std::optional<std::set<std::string>> ReadDatabaseList(HostArchive& archive);
void WriteDatabaseList(HostArchive& archive, const std::set<std::string>& databases);
// The databases the archive holds, found by their names: "metadata.sqlite", then each bunch's rank
// databases from bunch 1 up to the first without rank 1, each bunch from rank 1 up to the first
// missing; only those that hold bytes.
std::set<std::string> FindArchiveDatabases(HostArchive& archive);
// Throws 0x15e0038 naming the first database of `listed` whose content (the entry `holder` gives
// for it: its shadow while a switch is followed) is missing or empty, and what to do.
void RequireListedDatabases(HostArchive& archive, const std::set<std::string>& listed,
                            const std::function<std::string(const std::string&)>& holder,
                            const Common::LineTag& site);

}  // namespace AppBackup::Detail
