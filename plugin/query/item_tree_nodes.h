// The nodes that turn an item tree into the query's node tree: `CreateRecursiveItemNode` offers an
// item and, on demand, its children with their archive paths; `PropagateActualUid` makes every
// item below a linked item report where it really is ("ActualUid" at rank 0x10000): an item's own
// "ActualUid" wins, else its parent's is extended by its name. Nodes are immutable and lazy: a
// child's node, path and actual uid are made only when the child is handed out.
//
// Errors of the readers and of the path builder (0x15D0515 for an empty child name below a linked
// item) pass through, out of the children enumerator's GetValue for a child.
#pragma once

#include <memory>

#include "plugin/query/item_node.h"

namespace AppBackup {

std::unique_ptr<ItemNode> CreateRecursiveItemNode(ItemReaderPtr reader,
                                                  std::shared_ptr<const PathBuilder> path);

DataTree PropagateActualUid(DataTree tree);

}  // namespace AppBackup
