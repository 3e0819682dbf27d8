// The chain map property of a place: a set of chain ids kept in a storage property as the
// Base64 text of a flat record (format 3, the count under tag 1, each id under tag 2 as eight
// little-endian bytes, ascending). Both chain-organised storages keep their chain list and their
// corrupted chains this way.
//
// Errors: the place's, as thrown; a malformed value raises the flat deserializer's error (text
// that is not Base64 reads as no bytes at all).
#pragma once

#include <cstdint>
#include <set>
#include <string>

namespace AppBackup {

class ArchivePlace;

using ChainIds = std::set<std::uint64_t>;

// Replaces the property's value with the set.
void WriteChainMapProperty(ArchivePlace& place, const std::u16string& name, const ChainIds& ids);
// The property's set; an absent property holds none.
ChainIds ReadChainMapProperty(ArchivePlace& place, const std::u16string& name);

// The property text of a set, and the set of a text.
std::u16string EncodeChainMap(const ChainIds& ids);
ChainIds DecodeChainMap(const std::u16string& text);

}  // namespace AppBackup
