/*
 * Turns a WHAT clause into a stream of items. The start item is the given root or the one found by
 * the start path; a tree of nodes is laid over it and wrapped in turn by filtering, bounding at
 * references, uid propagation and path sorting. The traversal kind then decides how that tree is
 * read, and the items may at last be narrowed to the named properties. The depth-first walk asks a
 * node for its children when it moves past that node, so the stages work as the walk reaches them.
 */
#include "plugin/query/what_clause.h"

#include <limits>
#include <vector>

#include "plugin/foundation/errors/error_site.h"
#include "plugin/items/container_enumerators.h"
#include "plugin/items/item_properties.h"
#include "plugin/items/link_resolver.h"
#include "plugin/items/overriding_readers.h"
#include "plugin/query/filtering_nodes.h"
#include "plugin/query/item_tree_nodes.h"
#include "plugin/query/query_errors.h"
#include "plugin/query/query_item_readers.h"
#include "plugin/query/sort_processors.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0x91F3C6A2470E8BD5;
constexpr std::uint32_t kNoDepthLimit = std::numeric_limits<std::uint32_t>::max();

using ItemNodeVector = std::vector<ItemNodePtr>;

// Walks parents before children with a stack holding one enumerator per open level. No exhausted
// level stays on the stack between calls, so a non-empty stack means there is a current item.
// max_depth counts levels: 0 yields nothing, 1 the root alone.
class DepthFirstDataTreeTraverser : public ItemDepthEnumerator {
 public:
  DepthFirstDataTreeTraverser(const DataTree& tree, std::uint32_t max_depth)
      : max_depth_(max_depth) {
    if (max_depth_ == 0 || tree.IsEmpty()) return;
    levels_.push_back({std::make_shared<Detail::DataEnumeratorOverStlContainer<ItemNodeVector>>(
                           ItemNodeVector{tree.GetRoot()}),
                       0});
  }

  bool IsValid() const override { return !levels_.empty(); }

  std::pair<ItemNodeData, std::uint32_t> GetValue() const override {
    EnsureIsValid("GetValue");
    const Level& top = levels_.back();
    return {top.Current()->GetData(), top.depth};
  }

  // The order matters: children are taken from the current node before Step lets go of it, and the
  // level is stepped before they are pushed, so it already stands on the next sibling when their
  // subtree ends. A level stepped past its last node is popped first.
  void MoveNext() override {
    EnsureIsValid("MoveNext");
    const std::uint32_t child_depth = levels_.back().depth + 1;
    std::shared_ptr<ItemNodeEnumerator> children;
    // At the depth limit children are not asked for at all, which saves reading them. If
    // GetChildren throws, nothing has moved and the walk still stands on the same item.
    if (child_depth < max_depth_) children = levels_.back().Current()->GetChildren();
    levels_.back().Step();
    while (!levels_.empty() && !levels_.back().nodes->IsValid()) levels_.pop_back();
    if (children != nullptr && children->IsValid()) {
      levels_.push_back({std::move(children), child_depth});
    }
  }

 private:
  // The decorating stages make a new node on every GetValue of a children enumerator; the node a
  // level stands on is taken once per position, and its data is still asked on every call.
  struct Level {
    std::shared_ptr<ItemNodeEnumerator> nodes;  // stands on the level's current node
    std::uint32_t depth;
    mutable ItemNodePtr current{};

    const ItemNodePtr& Current() const {
      if (current == nullptr) current = nodes->GetValue();
      return current;
    }
    void Step() {
      current.reset();
      nodes->MoveNext();
    }
  };

  void EnsureIsValid(const char* function) const {
    if (levels_.empty())
      Detail::ThrowInvalidEnumerator(Detail::EnumeratorSite::kDataFlow, function);
  }

  const std::uint32_t max_depth_;
  std::vector<Level> levels_;
};

// Depth counts from the start item at 0, so its children carry 1 even when the start itself is
// left out of the result.
ItemNodeData AddQueryResultDepth(const std::pair<ItemNodeData, std::uint32_t>& item) {
  auto properties = std::make_shared<PropertyMap>();
  SetQueryResultDepth(*properties, item.second);
  return {std::make_shared<AttributesOverridingItemReader>(item.first.Reader, kItemLayerRank,
                                                           std::move(properties)),
          item.first.Path};
}

// Bounding: the walk goes on below an item unless it says "IsReference".
using BoundFunction = bool (*)(const ItemNodeData&);

bool IsNotReference(const ItemNodeData& data) {
  if (!data.Reader->HasAttributes(kItemLayerRank)) return true;
  PropertyMapHolder properties;
  data.Reader->ReadProperties(kItemLayerRank, properties);
  return properties == nullptr || !IsReferenceItem(*properties);
}

ItemNodePtr AddBinding(const ItemNodePtr& node, BoundFunction bound);

class BoundingDataNode : public ItemNode {
 public:
  BoundingDataNode(ItemNodePtr wrapped, BoundFunction bound)
      : wrapped_(std::move(wrapped)), bound_(bound) {}

  ItemNodeData GetData() const override { return wrapped_->GetData(); }
  std::unique_ptr<ItemNodeEnumerator> GetChildren() const override {
    // The lambda takes a copy rather than this node, because the walk drops the node in Step while
    // it goes on using the children enumerator.
    const BoundFunction bound = bound_;
    return TransformEnumerator<ItemNodePtr, ItemNodePtr>(
        wrapped_->GetChildren(),
        [bound](const ItemNodePtr& child) { return AddBinding(child, bound); });
  }

 private:
  const ItemNodePtr wrapped_;
  const BoundFunction bound_;
};

// A reference becomes a leaf: it stays in the result, but nothing below it is read. Other nodes
// are wrapped, so that their children are tested in the same way.
ItemNodePtr AddBinding(const ItemNodePtr& node, BoundFunction bound) {
  ItemNodeData data = node->GetData();
  if (bound(data)) return std::make_shared<BoundingDataNode>(node, bound);
  return std::make_shared<Detail::LeafDataNode<ItemNodeData>>(std::move(data));
}

std::unique_ptr<ItemDataEnumerator> TraverseNodes(const DataTree& tree, const WhatClause& what,
                                                  const PropertyMap& parameters) {
  switch (what.Traversal) {
    case SelfAndDescendants:
      // The start item is yielded only when a start path names it; with an empty path the result
      // begins below the root.
      return CreateDepthFirstTraversal(tree, !what.StartPath.empty(), parameters);
    case Children:
      // Children and Self do not go through the depth-first walk, so their items get no result
      // depth and the depth parameter has no effect.
      return TransformEnumerator<ItemNodeData, ItemNodePtr>(
          tree.GetRoot()->GetChildren(), [](const ItemNodePtr& child) { return child->GetData(); });
    case Self:
      return std::make_unique<Detail::DataEnumeratorOverStlContainer<std::vector<ItemNodeData>>>(
          std::vector<ItemNodeData>{tree.GetRoot()->GetData()});
    case Descendants:
      return CreateDepthFirstTraversal(tree, false, parameters);
    default:
      ThrowItemTraversalIncorrect(TARVO_ERROR_SITE(kSiteConstant), what.Traversal);
  }
}

}  // namespace

std::unique_ptr<ItemDepthEnumerator> CreateDepthFirstTraverser(const DataTree& tree,
                                                               std::uint32_t max_depth) {
  return std::make_unique<DepthFirstDataTreeTraverser>(tree, max_depth);
}

std::unique_ptr<ItemDataEnumerator> CreateDepthFirstTraversal(const DataTree& tree,
                                                              bool include_root,
                                                              const PropertyMap& parameters) {
  const Core::Optional<std::uint32_t> levels = GetTopDownVisitingDepth(parameters);
  std::uint32_t max_depth = kNoDepthLimit;
  if (levels.HasValue()) {
    // The root's level is walked over, not yielded; the largest value still means every level
    // rather than wrapping round to none.
    max_depth = levels.Get();
    // With a limit of 2 and the root left out, max_depth becomes 3 and depths 1 and 2 are yielded;
    // with the root included it stays 2 and yields depths 0 and 1.
    if (!include_root && max_depth != kNoDepthLimit) ++max_depth;
  }
  std::unique_ptr<ItemDepthEnumerator> traverser = CreateDepthFirstTraverser(tree, max_depth);
  // MoveNext throws on an empty walk, hence the test. Stepping over the root reads its children
  // here, so a reader's error can surface before the caller has an enumerator.
  if (!include_root && traverser->IsValid()) traverser->MoveNext();
  return TransformEnumerator<ItemNodeData, std::pair<ItemNodeData, std::uint32_t>>(
      std::move(traverser), AddQueryResultDepth);
}

DataTree AddBoundingNode(DataTree tree, bool root_excluded) {
  if (tree.IsEmpty()) return tree;
  // When the root is not part of the result, its own reference mark is ignored; cutting it to a
  // leaf would leave nothing to return. Otherwise a start item that is a reference is yielded
  // alone.
  if (root_excluded) {
    return DataTree(std::make_shared<BoundingDataNode>(tree.GetRoot(), IsNotReference));
  }
  return DataTree(AddBinding(tree.GetRoot(), IsNotReference));
}

std::unique_ptr<ItemDataEnumerator> SelectItems(const ItemReaderPtr& start, const WhatClause& what,
                                                const SortClause& sort,
                                                const Core::Optional<PredicateNodePtr>& tree_filter,
                                                const PropertyMap& parameters,
                                                const AttributeIdSet& attribute_ids) {
  const bool root_excluded = what.Traversal == Children || what.Traversal == Descendants;
  std::shared_ptr<const PathBuilder> path = CreatePathBuilder(what.StartPath);
  DataTree tree(CreateRecursiveItemNode(start, std::move(path)));
  // Each stage wraps the tree returned by the one before, so sorting handles just the children
  // that filtering and bounding have left.
  tree = AddFilteringNode(std::move(tree), tree_filter, attribute_ids, root_excluded);
  if (what.BoundByReference) tree = AddBoundingNode(std::move(tree), root_excluded);
  tree = PropagateActualUid(std::move(tree));
  tree = ApplyPathSorting(std::move(tree), sort);
  std::unique_ptr<ItemDataEnumerator> items = TraverseNodes(tree, what, parameters);
  if (what.PropertyNames.IsEmpty()) return items;
  // The names are copied into the lambda, since the enumerator may be read after the clause is
  // gone. Narrowing comes last, so the filter and the reference test are not limited to the
  // selected names.
  return TransformEnumerator<ItemNodeData, ItemNodeData>(
      std::move(items), [names = what.PropertyNames.Get()](const ItemNodeData& item) {
        return ItemNodeData{CreateAttributeFilteringItemReader(item.Reader, names), item.Path};
      });
}

std::unique_ptr<ItemDataEnumerator> ApplyWhatClause(
    ItemByUidFinder& resolver, const ItemReaderPtr& root, const WhatClause& what,
    const Core::Optional<std::set<std::uint32_t>>& ranks, const AttributeIdSet& attribute_ids,
    const SortClause& sort, const Core::Optional<PredicateNodePtr>& tree_filter,
    const std::shared_ptr<PropertyMap>& parameters) {
  if (root == nullptr) return std::make_unique<Detail::EmptyDataEnumerator<ItemNodeData>>();
  ItemReaderPtr start = root;
  if (!what.StartPath.empty()) {
    const std::uint64_t backup_time = what.BackupTime.HasValue() ? what.BackupTime.Get() : 0;
    const ItemUid key{what.StartPath, 0, static_cast<std::int64_t>(backup_time)};
    start = FindLinkedItem(resolver, root, key);
    // Ranks are applied here just to an item found by start path; with an empty path the root is
    // used as it was passed in.
    if (!ApplyRankFilter(start, ranks)) {
      return std::make_unique<Detail::EmptyDataEnumerator<ItemNodeData>>();
    }
  }
  // Null parameters act as an empty map. It is static so that the reference passed on needs no
  // temporary copy.
  static const PropertyMap kNoParameters;
  return SelectItems(start, what, sort, tree_filter,
                     parameters == nullptr ? kNoParameters : *parameters, attribute_ids);
}

}  // namespace AppBackup
