/*
 * Wraps item readers in nodes and, as a second layer, adds actual locations to what those nodes
 * report. Data flows downwards: each node gives its children's enumerator a function that builds a
 * child node from the parent's path or location. These functions capture copies instead of the
 * node, so an enumerator stays usable after its node is gone. Both layers do their work per child,
 * at the moment the enumerator's value is taken.
 */
#include "plugin/query/item_tree_nodes.h"

#include <utility>

#include "plugin/items/actual_location.h"
#include "plugin/items/item_properties.h"
#include "plugin/items/overriding_readers.h"

namespace AppBackup {
namespace {

class RecursiveItemNode : public ItemNode {
 public:
  explicit RecursiveItemNode(ItemNodeData data) : data_(std::move(data)) {}

  ItemNodeData GetData() const override { return data_; }

  std::unique_ptr<ItemNodeEnumerator> GetChildren() const override {
    std::shared_ptr<const PathBuilder> path = data_.Path;
    return TransformEnumerator<ItemNodePtr, ItemReaderPtr>(
        data_.Reader->GetChildren(), [path](const ItemReaderPtr& child) -> ItemNodePtr {
          std::shared_ptr<const PathBuilder> child_path = path->AddChild(child->GetUid().name);
          return std::make_shared<RecursiveItemNode>(ItemNodeData{child, std::move(child_path)});
        });
  }

 private:
  const ItemNodeData data_;
};

class ActualUidPropagatingNode : public ItemNode {
 public:
  ActualUidPropagatingNode(ItemNodePtr wrapped, ActualLocation actual)
      : wrapped_(std::move(wrapped)), actual_(std::move(actual)) {}

  ItemNodeData GetData() const override {
    // With no actual location to report, the reader goes out undecorated, without extra properties
    // at kItemLayerRank.
    if (actual_.IsEmpty()) return wrapped_->GetData();
    auto properties = std::make_shared<PropertyMap>();
    SetActualUid(ToUid(actual_), *properties);
    ItemNodeData data = wrapped_->GetData();
    data.Reader = std::make_shared<AttributesOverridingItemReader>(data.Reader, kItemLayerRank,
                                                                   std::move(properties));
    return data;
  }

  std::unique_ptr<ItemNodeEnumerator> GetChildren() const override;

 private:
  const ItemNodePtr wrapped_;
  const ActualLocation actual_;
};

// The node's own actual uid when it has one, else `inherited` extended by its name.
ItemNodePtr CreateActualUidPropagatingNode(ItemNodePtr node, const ActualLocation& inherited) {
  // The location has to be worked out before `node` is moved into the new node on the next line.
  ActualLocation actual = ExtendActualUid(*node->GetData().Reader, inherited);
  return std::make_shared<ActualUidPropagatingNode>(std::move(node), std::move(actual));
}

// Defined outside the class because it calls CreateActualUidPropagatingNode, which in turn needs
// the complete class to construct one.
std::unique_ptr<ItemNodeEnumerator> ActualUidPropagatingNode::GetChildren() const {
  ActualLocation actual = actual_;
  return TransformEnumerator<ItemNodePtr, ItemNodePtr>(
      wrapped_->GetChildren(), [actual = std::move(actual)](const ItemNodePtr& child) {
        return CreateActualUidPropagatingNode(child, actual);
      });
}

}  // namespace

std::unique_ptr<ItemNode> CreateRecursiveItemNode(ItemReaderPtr reader,
                                                  std::shared_ptr<const PathBuilder> path) {
  return std::make_unique<RecursiveItemNode>(ItemNodeData{std::move(reader), std::move(path)});
}

DataTree PropagateActualUid(DataTree tree) {
  // GetRoot would raise for an empty tree, so it is passed through.
  if (tree.IsEmpty()) return tree;
  return DataTree(CreateActualUidPropagatingNode(tree.GetRoot(), ActualLocation()));
}

}  // namespace AppBackup
