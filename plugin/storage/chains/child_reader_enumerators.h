// Joining the children of an item that come from several sources into one enumerator of child
// readers: `CreateChildReaderEnumerator` makes the two sources groups, `CreateGroupUnwindingData
// Enumerator` yields every group's readers in turn, `ConcatenateChildReaderEnumerators` does both.
// The joined enumerator asks each group's validity once per move and never reads a group's value
// ahead, so no child is read before the caller asks for it; one thread at a time.
//
// Errors: 0x15d000a for reading or stepping an enumerator that stands on nothing; the groups'
// own errors pass as thrown.
#pragma once

#include <memory>

#include "plugin/items/enumerator_source.h"
#include "plugin/items/item_reader.h"

namespace AppBackup {

using ChildReaderGroup = std::shared_ptr<ItemReaderEnumerator>;
using ChildReaderGroups = DataEnumerator<ChildReaderGroup>;

// The two holders, first then second, as shared groups (a borrowed one is not deleted, an empty
// one is an empty group); both holders are left empty.
std::unique_ptr<ChildReaderGroups> CreateChildReaderEnumerator(
    Detail::EnumeratorHolder<ItemReaderPtr>& first,
    Detail::EnumeratorHolder<ItemReaderPtr>& second);

// A null `groups` yields nothing.
std::unique_ptr<ItemReaderEnumerator> CreateGroupUnwindingDataEnumerator(
    std::unique_ptr<ChildReaderGroups> groups);

std::unique_ptr<ItemReaderEnumerator> ConcatenateChildReaderEnumerators(
    std::unique_ptr<ItemReaderEnumerator> first, std::unique_ptr<ItemReaderEnumerator> second);

}  // namespace AppBackup
