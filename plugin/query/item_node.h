// The node tree the query engine walks: `ItemNodeData` (an item reader and the item's archive
// path), the node interface `DataNode<T>` and the tree holder `DataTree`. Every stage of a query
// decorates nodes; none changes a node or a tree in place, so nodes and trees may be shared between
// threads as far as the readers they hold allow. Children enumerators are new on every call and
// independent of the node that made them.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "plugin/file/paths/path_builder.h"
#include "plugin/foundation/system/data_enumerator.h"
#include "plugin/foundation/system/pointer_variant.h"
#include "plugin/items/empty_enumerator.h"
#include "plugin/items/item_reader.h"
#include "plugin/items/transforming_enumerators.h"

namespace AppBackup {

struct ItemNodeData {
  ItemReaderPtr Reader;                     // the item, often behind decorating readers
  std::shared_ptr<const PathBuilder> Path;  // the item's archive path (escaped)
};

template <class T>
class DataNode {
 public:
  using Ptr = std::shared_ptr<DataNode<T>>;
  using Enumerator = DataEnumerator<Ptr>;

  virtual T GetData() const = 0;
  virtual std::unique_ptr<Enumerator> GetChildren() const = 0;
  virtual ~DataNode() = default;
};

using ItemNode = DataNode<ItemNodeData>;
using ItemNodePtr = ItemNode::Ptr;
using ItemNodeEnumerator = ItemNode::Enumerator;
using ItemDataEnumerator = DataEnumerator<ItemNodeData>;

// The root of a node tree, possibly none. Moved between the stages of a query.
class DataTree {
 public:
  DataTree() = default;
  explicit DataTree(ItemNodePtr root) : root_(std::move(root)) {}

  bool IsEmpty() const { return root_ == nullptr; }
  // Raises 0x15D0013 "There are no nodes. The tree is empty." for an empty tree.
  const ItemNodePtr& GetRoot() const;

 private:
  ItemNodePtr root_;
};

namespace Detail {

// One node's data and no children.
template <class T>
class LeafDataNode : public DataNode<T> {
 public:
  explicit LeafDataNode(T data) : data_(std::move(data)) {}
  T GetData() const override { return data_; }
  std::unique_ptr<typename DataNode<T>::Enumerator> GetChildren() const override {
    return std::make_unique<EmptyDataEnumerator<typename DataNode<T>::Ptr>>();
  }

 private:
  const T data_;
};

}  // namespace Detail

// A fresh enumerator that takes over `source`.
template <class T>
PointerVariant<DataEnumerator<T>> Hold(std::unique_ptr<DataEnumerator<T>> source) {
  return PointerVariant<DataEnumerator<T>>::Owned(std::move(source));
}

// An enumerator that applies `function` to each element of `source` on every GetValue.
template <class To, class From, class Function>
std::unique_ptr<DataEnumerator<To>> TransformEnumerator(
    std::unique_ptr<DataEnumerator<From>> source, Function function) {
  return std::make_unique<Detail::UnaryTransformingDataEnumerator<To, From, Function>>(
      Hold(std::move(source)), std::move(function));
}

}  // namespace AppBackup
