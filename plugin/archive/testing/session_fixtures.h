// A few metadata streams made with the record builder that touch every record kind, for the
// corruption test and the fuzz target's seeds; and the read of a whole metadata stream as an
// input archive would read it, for damage tests.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace archive_testing {

std::vector<std::string> SessionFixtures();

// One session whose item tree closes a cycle, by children lists alone (the records of the items are
// empty): slice 1 holds item 2, which lists its ancestor 1 (`kAncestor`); slice 1 lists itself
// (`kItself`); slice 1 lists the root (`kRoot`). The id met again is 1 or 0.
enum class TreeCycle { kAncestor, kItself, kRoot };
std::string CyclicTreeMetadata(TreeCycle cycle);
// Each cycle with the id met again.
inline constexpr std::pair<TreeCycle, uint64_t> kTreeCycles[] = {
    {TreeCycle::kAncestor, 1}, {TreeCycle::kItself, 1}, {TreeCycle::kRoot, 0}};

// Preloads every session of `bytes` as a metadata stream, merges them and touches what the
// sessions hold (item records, child lists, strategies, links, unit information). Throws only
// what the reading side throws.
void ReadWholeMetadata(const std::string& bytes);

}  // namespace archive_testing
