// The deduplication bookkeeping that items of a source storage may carry among their properties:
// "DeduplicatedBlobs", a flat record listing the deduplicated blob tags, and for each listed tag a
// "BlockHashes<tag>" property. Copies into another storage drop it. Stateless; any thread.
//
// "DeduplicatedBlobs" is a byte-vector value holding a flat record with header: field 1 the count
// of tags, then one field 2 of the one-byte type per tag. Errors are thrown: the flat reader's
// (0x15d0838 a type it cannot take, header and tag errors, the end of the data) and the property
// conversion's for a value that is no byte vector.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "plugin/items/item_reader.h"
#include "plugin/values/property_map.h"

namespace AppBackup {

inline constexpr char kDeduplicatedBlobsProperty[] = "DeduplicatedBlobs";
inline constexpr char kBlockHashesPropertyPrefix[] = "BlockHashes";

// "BlockHashes" and the tag in decimal: "BlockHashes12".
std::string GetBlockHashesPropertyName(std::uint8_t tag);
// The tags "DeduplicatedBlobs" lists, which the map must hold; duplicates collapse.
std::set<std::uint8_t> ReadDeduplicatedBlobs(const PropertyMap& properties);
// Erases "DeduplicatedBlobs" and the block hashes of the tags it lists from the map in place and
// returns it; a map without the list is returned untouched. The list is read before anything is
// erased, so a bad list leaves the map as it was.
PropertyMapHolder RemoveDeduplicationProperties(PropertyMapHolder properties);

}  // namespace AppBackup
