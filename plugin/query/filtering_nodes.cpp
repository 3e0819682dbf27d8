/*
 * Puts a predicate between a query and its items, in one form for trees and another for flat
 * results. AddFilteringNode wraps the root in a FilteringDataNode, whose GetChildren drops failing
 * children and wraps the others in nodes of the same kind, so the filter travels down with the
 * walk. ApplyWhereClause places the same test in an enumerator over the flat results. Both hand
 * back their input when there is no predicate.
 */
#include "plugin/query/filtering_nodes.h"

#include <utility>

#include "plugin/items/filter_enumerator.h"

namespace AppBackup {
namespace {

class FilteringDataNode : public ItemNode {
 public:
  FilteringDataNode(ItemNodePtr wrapped, std::shared_ptr<const DataFilter> filter)
      : wrapped_(std::move(wrapped)), filter_(std::move(filter)) {}

  ItemNodeData GetData() const override { return wrapped_->GetData(); }

  // The enumerator keeps the filter alive: the walk drops a node once it has its children.
  std::unique_ptr<ItemNodeEnumerator> GetChildren() const override {
    // The lambdas capture this local share; naming filter_ in them would capture the node's this
    // pointer, which may dangle once the walk drops the node.
    std::shared_ptr<const DataFilter> filter = filter_;
    auto accept = [filter](const ItemNodePtr& child) { return filter->Matches(child->GetData()); };
    auto filtered =
        std::make_unique<Detail::FilteringDataEnumerator<ItemNodePtr, decltype(accept)>>(
            Hold(wrapped_->GetChildren()), std::move(accept));
    // Wrapping follows filtering, so a rejected child gets no wrapper. Each read of a position
    // makes a new wrapper, so two reads give different pointers over the same child.
    return TransformEnumerator<ItemNodePtr, ItemNodePtr>(
        std::move(filtered), [filter](const ItemNodePtr& child) -> ItemNodePtr {
          return std::make_shared<FilteringDataNode>(child, filter);
        });
  }

 private:
  const ItemNodePtr wrapped_;
  const std::shared_ptr<const DataFilter> filter_;
};

}  // namespace

bool DataFilter::Matches(const ItemNodeData& data) const {
  PropertyMapHolder properties;
  ReadMergedProperties(*data.Reader, AttributeIds, properties);
  return CheckPredicate(*Predicate, *properties);
}

DataTree AddFilteringNode(DataTree tree, const Core::Optional<PredicateNodePtr>& tree_filter,
                          const AttributeIdSet& attribute_ids, bool root_excluded) {
  if (tree_filter.IsEmpty() || tree.IsEmpty()) return tree;
  // One filter is shared by all nodes of the tree, so the attribute id set is not copied for each
  // node.
  auto filter = std::make_shared<const DataFilter>(DataFilter{tree_filter.Get(), attribute_ids});
  const ItemNodePtr& root = tree.GetRoot();
  if (!root_excluded && !filter->Matches(root->GetData())) return DataTree();
  // The new node takes its own share of the root, which keeps it alive after the local tree is
  // gone.
  return DataTree(std::make_shared<FilteringDataNode>(root, std::move(filter)));
}

std::unique_ptr<ItemDataEnumerator> ApplyWhereClause(std::unique_ptr<ItemDataEnumerator> results,
                                                     const Core::Optional<PredicateNodePtr>& where,
                                                     const AttributeIdSet& attribute_ids) {
  if (where.IsEmpty()) return results;
  return std::make_unique<Detail::FilteringDataEnumerator<ItemNodeData, DataFilter>>(
      Hold(std::move(results)), DataFilter{where.Get(), attribute_ids});
}

}  // namespace AppBackup
