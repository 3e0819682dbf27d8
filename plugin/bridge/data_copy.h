// The two copy steps an item copier runs over a (possibly decorated) source reader and target
// writer: `CopyDataProperties` copies the properties of ranks 0 to 255 and of the legacy blob meta
// rank, without deduplication bookkeeping and without the names excluded per rank;
// `CopyDataBlobs` copies every blob in the source's order through the target's blob streams.
//
// Source property maps are copied before anything is removed: the source is never changed. A
// failure stops the copy where it happens; streams are then destroyed unclosed. Errors of the
// reader and writer propagate unchanged. One thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "plugin/items/item_reader.h"
#include "plugin/items/item_writer.h"

namespace AppBackup {

inline constexpr std::uint32_t kCopyBlockBytes = 0x100000;

// Property names to leave out, by rank.
using PropertyExclusions = std::map<std::uint32_t, std::vector<std::string>>;

void CopyDataProperties(const DataReader& reader, DataWriter& writer,
                        const PropertyExclusions& exclusions);
void CopyDataBlobs(const DataReader& reader, DataWriter& writer);

}  // namespace AppBackup
