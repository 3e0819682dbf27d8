// `DatabaseDamage`: the judge of a database's soundness, whole, as a save runs it on the shadows
// it wrote before its record, for the benchmarks that measure what it costs. Header-only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "plugin/places/host_archive.h"
#include "plugin/places/internal/database_judge.h"

namespace session_testing {

// Empty when the entry `entry` of `size` bytes holds a sound database; else what is wrong.
inline std::optional<std::u16string> DatabaseDamage(AppBackup::HostArchive& archive,
                                                    const std::string& entry, std::uint64_t size) {
  return AppBackup::Detail::FindDatabaseDamage(archive, entry, size,
                                               AppBackup::Detail::DatabaseCheck::kWhole);
}

}  // namespace session_testing
