// The two names of an archiver of a session (such as "FileArchiver" and "file") and the text of a
// set of volume numbers for "BackupMetaVolumes". The name tables are built at load and only read;
// any thread.
//
// Errors: `FillArchiverNames` raises 0x15d001f for an archiver name that no table row holds,
// leaving the entry unchanged.
#pragma once

#include <cstdint>
#include <set>

#include "plugin/items/session_info.h"
#include "plugin/values/property_value.h"

namespace AppBackup {

// Completes the entry: an empty archiver name comes from the type name (an unknown type name
// leaves the entry as it is); otherwise the archiver name decides the type name, for
// "MsExchangeArchiver" through the backup method (1 "msex_db", else "msex_doc").
void FillArchiverNames(ArchiverEntry& entry, std::int32_t backup_method);

// The numbers in ascending order, decimal and comma-separated, as a UTF-16 text value.
PropertyValue JoinVolumeNumbers(const std::set<std::uint64_t>& volumes);

}  // namespace AppBackup
