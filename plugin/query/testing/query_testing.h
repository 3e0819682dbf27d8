// Helpers of the query engine's tests: small item trees, a reader that fails on cue at one item,
// and the results of a query as "path@depth" lines. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "plugin/foundation/errors/error.h"
#include "plugin/items/item_delegates.h"
#include "plugin/items/item_properties.h"
#include "plugin/items/testing/fake_tree_storage.h"
#include "plugin/items/transforming_enumerators.h"
#include "plugin/query/item_node.h"
#include "plugin/values/item_query.h"
#include "plugin/values/predicate_node.h"

namespace query_testing {

using AppBackup::ItemNodeData;
using AppBackup::testing::FakeItem;
using AppBackup::testing::Narrow;

inline constexpr std::uint32_t kInjectedErrorCode = 0x7E57;

// A predicate true where the item has attribute `name`.
inline AppBackup::PredicateNodePtr Exists(const std::string& name) {
  return std::make_shared<AppBackup::AttributeExistsPredicateNode>(name);
}

// `leaf` under `levels` nodes made by `join` (And, Or), each holding the one below as both
// operands: 2^levels paths over levels + 1 nodes.
inline AppBackup::PredicateNodePtr SharedChain(
    int levels, AppBackup::PredicateNodePtr leaf,
    AppBackup::PredicateNodePtr (*join)(AppBackup::PredicateNodePtr, AppBackup::PredicateNodePtr)) {
  AppBackup::PredicateNodePtr node = std::move(leaf);
  for (int i = 0; i < levels; ++i) node = join(node, node);
  return node;
}

// An item with a number "Size" at rank 0.
inline FakeItem Sized(std::u16string name, std::uint64_t size, std::list<FakeItem> children = {}) {
  FakeItem item{.name = std::move(name), .children = std::move(children)};
  item.properties[0]["Size"] = size;
  return item;
}

// Every reader reached through it fails GetChildren and ReadProperties at the item named `name`.
class FaultyReader : public AppBackup::ItemReaderDelegate {
 public:
  FaultyReader(AppBackup::ItemReaderPtr reader, std::u16string name)
      : ItemReaderDelegate(std::move(reader)), name_(std::move(name)) {}

  void ReadProperties(std::uint32_t rank, AppBackup::PropertyMapHolder& holder) const override {
    FailHere();
    Target().ReadProperties(rank, holder);
  }
  std::unique_ptr<AppBackup::ItemReaderEnumerator> GetChildren() const override {
    FailHere();
    std::u16string name = name_;
    auto wrap = [name](const AppBackup::ItemReaderPtr& child) -> AppBackup::ItemReaderPtr {
      return std::make_shared<FaultyReader>(child, name);
    };
    return std::make_unique<AppBackup::Detail::UnaryTransformingDataEnumerator<
        AppBackup::ItemReaderPtr, AppBackup::ItemReaderPtr, decltype(wrap)>>(
        AppBackup::PointerVariant<AppBackup::ItemReaderEnumerator>::Owned(Target().GetChildren()),
        std::move(wrap));
  }

 private:
  void FailHere() const {
    if (Target().GetUid().name == name_) {
      throw InitErrorWithMessage({0x7E57, __FILE__, "FailHere", __LINE__}, kInjectedErrorCode,
                                 u"injected");
    }
  }

  std::u16string name_;
};

// The item's "QueryResultDepth", or "-" without one.
inline std::string DepthOf(const ItemNodeData& item) {
  if (!item.Reader->HasAttributes(AppBackup::kItemLayerRank)) return "-";
  AppBackup::PropertyMapHolder properties;
  item.Reader->ReadProperties(AppBackup::kItemLayerRank, properties);
  const auto found = properties->find(AppBackup::kQueryResultDepthOption);
  if (found == properties->end()) return "-";
  return std::to_string(std::get<std::uint64_t>(found->second));
}

inline std::string PathOf(const ItemNodeData& item) { return Narrow(item.Path->GetPath()); }

// Every result as "path@depth" (the root's empty path as "").
inline std::vector<std::string> Lines(AppBackup::ItemDataEnumerator& results) {
  std::vector<std::string> lines;
  for (; results.IsValid(); results.MoveNext()) {
    const ItemNodeData item = results.GetValue();
    lines.push_back(PathOf(item) + "@" + DepthOf(item));
  }
  return lines;
}

// The merged properties of an item's rank.
inline AppBackup::PropertyMap PropertiesAt(const ItemNodeData& item, std::uint32_t rank) {
  AppBackup::PropertyMapHolder properties;
  item.Reader->ReadProperties(rank, properties);
  return *properties;
}

}  // namespace query_testing
