/*
 * Joins two enumerators of child readers by making them a list of two groups and walking the
 * groups in order, with ownership passing from the holders through the shared groups to the joined
 * enumerator.
 */
#include "plugin/storage/chains/child_reader_enumerators.h"

#include <utility>
#include <vector>

#include "plugin/items/container_enumerators.h"
#include "plugin/items/group_unwinding_enumerator.h"

namespace AppBackup {

std::unique_ptr<ChildReaderGroups> CreateChildReaderEnumerator(
    Detail::EnumeratorHolder<ItemReaderPtr>& first,
    Detail::EnumeratorHolder<ItemReaderPtr>& second) {
  std::vector<ChildReaderGroup> groups;
  groups.reserve(2);
  // The order of these two calls is the order in which the children are yielded.
  groups.push_back(first.MoveToShared());
  groups.push_back(second.MoveToShared());
  return std::make_unique<Detail::DataEnumeratorOverStlContainer<std::vector<ChildReaderGroup>>>(
      std::move(groups));
}

std::unique_ptr<ItemReaderEnumerator> CreateGroupUnwindingDataEnumerator(
    std::unique_ptr<ChildReaderGroups> groups) {
  return std::make_unique<Detail::GroupUnwindingDataEnumerator<ItemReaderPtr, ChildReaderGroup>>(
      Detail::EnumeratorHolder<ChildReaderGroup>::Owned(std::move(groups)));
}

std::unique_ptr<ItemReaderEnumerator> ConcatenateChildReaderEnumerators(
    std::unique_ptr<ItemReaderEnumerator> first, std::unique_ptr<ItemReaderEnumerator> second) {
  // The holders need names because they are passed by non-const reference; they are emptied there,
  // so their destruction on return does not end the groups' lives.
  auto first_holder = Detail::EnumeratorHolder<ItemReaderPtr>::Owned(std::move(first));
  auto second_holder = Detail::EnumeratorHolder<ItemReaderPtr>::Owned(std::move(second));
  return CreateGroupUnwindingDataEnumerator(
      CreateChildReaderEnumerator(first_holder, second_holder));
}

}  // namespace AppBackup
