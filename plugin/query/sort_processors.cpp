/*
 * Orders query output in two separate ways: siblings of a node tree by a comparator, in practice
 * item names, and a flat result list by property values. Each entry function hands its input to a
 * visitor of the sort clause, which replaces that input when the rule of its own sort applies and
 * ignores the other rule, and then takes the outcome back. Tree sorting happens lazily, as
 * children are requested, while attribute sorting drains the whole result list at once.
 */
#include "plugin/query/sort_processors.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "plugin/items/container_enumerators.h"
#include "plugin/query/clause_processors.h"

namespace AppBackup {
namespace {

class SortingDataNode : public ItemNode {
 public:
  SortingDataNode(ItemNodePtr wrapped, ItemNodeComparator comparator)
      : wrapped_(std::move(wrapped)), comparator_(comparator) {}

  ItemNodeData GetData() const override { return wrapped_->GetData(); }

  // Collects and sorts one level, then wraps each child so that its own children are sorted when
  // someone asks for them. Nothing is kept between calls, so a second call reads and sorts again.
  std::unique_ptr<ItemNodeEnumerator> GetChildren() const override {
    std::vector<ItemNodePtr> children;
    const std::unique_ptr<ItemNodeEnumerator> source = wrapped_->GetChildren();
    for (; source != nullptr && source->IsValid(); source->MoveNext()) {
      children.push_back(source->GetValue());
    }
    // Copied into a local so that the lambda below, which goes on living in the returned
    // enumerator, does not depend on this node.
    const ItemNodeComparator comparator = comparator_;
    // Stable, so children that compare equal keep the order of the wrapped node.
    std::stable_sort(children.begin(), children.end(),
                     [comparator](const ItemNodePtr& x, const ItemNodePtr& y) {
                       return comparator(x->GetData(), y->GetData());
                     });
    return TransformEnumerator<ItemNodePtr, ItemNodePtr>(
        std::make_unique<Detail::DataEnumeratorOverStlContainer<std::vector<ItemNodePtr>>>(
            std::move(children)),
        [comparator](const ItemNodePtr& child) -> ItemNodePtr {
          return std::make_shared<SortingDataNode>(child, comparator);
        });
  }

 private:
  const ItemNodePtr wrapped_;
  const ItemNodeComparator comparator_;
};

class ByPathSortingProcessor : public SortRuleProcessor {
 public:
  explicit ByPathSortingProcessor(DataTree tree) : tree_(std::move(tree)) {}

  void Process(const SortByPath& rule) override {
    tree_ = CreatePathSortingDataNode(tree_, rule.Ascending);
  }
  // A sort by attributes leaves the tree as it is; `ApplyAttributeSorting` handles it on the
  // results.
  void Process(const std::vector<SortAttribute>&) override {}

  DataTree Take() { return std::move(tree_); }

 private:
  DataTree tree_;
};

using SortKey = Core::Optional<PropertyValueType>;

// An item and its values of the sort attributes, read once.
struct KeyedItem {
  // `keys[i]` belongs to the i-th sort attribute and is empty when the item lacks that property.
  ItemNodeData data;
  std::vector<SortKey> keys;
};

std::vector<SortKey> ReadSortKeys(const ItemNodeData& data,
                                  const std::vector<SortAttribute>& attributes,
                                  const AttributeIdSet& attribute_ids) {
  PropertyMapHolder properties;
  // Takes the same merged view as predicates: when several selected attributes carry a name, the
  // first one's value becomes the key.
  ReadMergedProperties(*data.Reader, attribute_ids, properties);
  std::vector<SortKey> keys;
  keys.reserve(attributes.size());
  for (const SortAttribute& attribute : attributes) {
    keys.push_back(FindPropertyValue(*properties, attribute.Name));
  }
  return keys;
}

// The first attribute on which the two items differ decides. Descending is the exact mirror of
// ascending, so items without the property go last when ascending and first when descending: keys
// 3, none, 5 become 3, 5, none or none, 5, 3.
bool IsLessBySortAttributes(const std::vector<SortAttribute>& attributes, const KeyedItem& a,
                            const KeyedItem& b) {
  for (std::size_t i = 0; i < attributes.size(); ++i) {
    const SortKey& va = a.keys[i];
    const SortKey& vb = b.keys[i];
    if (va.IsEmpty() && vb.IsEmpty()) continue;
    // Equivalent values of different kinds, such as 10 and "10", count as a tie and pass the
    // decision to the next attribute.
    if (va.HasValue() && vb.HasValue() && ArePropertyValuesEquivalent(va.Get(), vb.Get())) continue;
    if (attributes[i].Ascending) {
      return va.HasValue() && (vb.IsEmpty() || IsPropertyValueLess(va.Get(), vb.Get()));
    }
    return vb.HasValue() && (va.IsEmpty() || IsPropertyValueLess(vb.Get(), va.Get()));
  }
  // A tie on all attributes is "not less" both ways, as a strict order requires; the stable sort
  // then keeps the incoming order.
  return false;
}

class ByAttributeSortingProcessor : public SortRuleProcessor {
 public:
  ByAttributeSortingProcessor(std::unique_ptr<ItemDataEnumerator> results,
                              const AttributeIdSet& attribute_ids)
      : results_(std::move(results)), attribute_ids_(attribute_ids) {}

  void Process(const SortByPath&) override {}

  void Process(const std::vector<SortAttribute>& attributes) override {
    std::vector<KeyedItem> items;
    for (; results_ != nullptr && results_->IsValid(); results_->MoveNext()) {
      items.push_back({results_->GetValue(), {}});
    }
    results_.reset();
    // Keys are read only when there is something to order.
    if (items.size() > 1) {
      // Reading the keys up front costs one merge per item instead of two per comparison.
      for (KeyedItem& item : items) item.keys = ReadSortKeys(item.data, attributes, attribute_ids_);
      std::stable_sort(items.begin(), items.end(), [&attributes](const auto& a, const auto& b) {
        return IsLessBySortAttributes(attributes, a, b);
      });
    }
    std::vector<ItemNodeData> sorted;
    sorted.reserve(items.size());
    for (KeyedItem& item : items) sorted.push_back(std::move(item.data));
    // The sorted list takes the place of the drained enumerator, so `Take` works the same whether
    // or not a sort ran.
    results_ = std::make_unique<Detail::DataEnumeratorOverStlContainer<std::vector<ItemNodeData>>>(
        std::move(sorted));
  }

  std::unique_ptr<ItemDataEnumerator> Take() { return std::move(results_); }

 private:
  std::unique_ptr<ItemDataEnumerator> results_;
  // Held by reference, so the caller's selection has to outlive the processor, as it does in
  // `ApplyAttributeSorting`.
  const AttributeIdSet& attribute_ids_;
};

}  // namespace

bool IsItemNameLess(const ItemNodeData& a, const ItemNodeData& b) {
  // char16_t units compare unsigned, and a proper prefix goes first.
  return a.Reader->GetUid().name < b.Reader->GetUid().name;
}

// Swaps the operands instead of negating the less test, so equal names are still neither less nor
// greater.
bool IsItemNameGreater(const ItemNodeData& a, const ItemNodeData& b) {
  return b.Reader->GetUid().name < a.Reader->GetUid().name;
}

DataTree CreateSortingDataNode(const DataTree& tree, ItemNodeComparator comparator) {
  // An empty tree has no root to wrap and stays empty.
  if (tree.IsEmpty()) return DataTree();
  return DataTree(std::make_shared<SortingDataNode>(tree.GetRoot(), comparator));
}

DataTree CreatePathSortingDataNode(const DataTree& tree, bool ascending) {
  return CreateSortingDataNode(tree, ascending ? IsItemNameLess : IsItemNameGreater);
}

DataTree ApplyPathSorting(DataTree tree, const SortClause& sort) {
  ByPathSortingProcessor processor(std::move(tree));
  VisitSortClause(sort, processor);
  return processor.Take();
}

// When the clause has no attribute rule, the results come back as they were passed in, not even
// drained.
std::unique_ptr<ItemDataEnumerator> ApplyAttributeSorting(
    std::unique_ptr<ItemDataEnumerator> results, const SortClause& sort,
    const AttributeIdSet& attribute_ids) {
  ByAttributeSortingProcessor processor(std::move(results), attribute_ids);
  VisitSortClause(sort, processor);
  return processor.Take();
}

}  // namespace AppBackup
