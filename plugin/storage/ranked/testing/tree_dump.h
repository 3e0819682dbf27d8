// Test support of the ranked storage's readers: a stored tree as text, one line per item, for
// comparing what was written with what reads back.
#pragma once

#include <algorithm>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "plugin/items/item_properties.h"
#include "plugin/items/item_reader.h"
#include "plugin/storage/ranked/testing/ranked_testing.h"

namespace ranked_testing {

inline std::string Describe(const AppBackup::PropertyValueType& value) {
  return std::visit(
      [](const auto& held) -> std::string {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<T, std::uint64_t>) {
          return "n" + std::to_string(held);
        } else if constexpr (std::is_same_v<T, std::u16string>) {
          return "t'" + ranked_testing::Narrow(held) + "'";
        } else if constexpr (std::is_same_v<T, bool>) {
          return held ? "true" : "false";
        } else if constexpr (std::is_same_v<T, AppBackup::PropertyBytes>) {
          return "b" + std::to_string(held.size());
        } else {
          return "other";
        }
      },
      value);
}

inline std::string ReadAll(AppBackup::InputStream& stream) {
  std::string bytes;
  for (auto chunk = stream.Read(3); chunk->GetDataSize() > 0; chunk = stream.Read(3)) {
    bytes.append(static_cast<const char*>(chunk->GetData()), chunk->GetDataSize());
  }
  return bytes;
}

// An item as one line: indent, name, type, time, rank, then each attribute rank's properties and
// each blob's bytes. `reference` tells whether the item was reached through a reference.
inline std::string ItemLine(const AppBackup::ItemReader& item, int depth, bool& reference) {
  const AppBackup::ItemUid uid = item.GetUid();
  std::string line = std::string(depth * 2, ' ') + Narrow(uid.name) + " " +
                     std::to_string(uid.item_type) + "@" + std::to_string(uid.backup_time) + " r" +
                     std::to_string(item.GetRank());
  std::vector<std::uint32_t> ranks;
  item.GetAttributeRanks(ranks);
  std::sort(ranks.begin(), ranks.end());
  reference = false;
  for (const std::uint32_t rank : ranks) {
    AppBackup::PropertyMapHolder properties;
    item.ReadProperties(rank, properties);
    if (rank == AppBackup::kItemLayerRank) reference = AppBackup::IsReferenceItem(*properties);
    line += " [" + std::to_string(rank) + ":";
    for (const auto& [name, value] : *properties) line += " " + name + "=" + Describe(value);
    line += "]";
  }
  std::vector<AppBackup::BlockInfo> blobs;
  item.GetBlobInfos(blobs);
  for (const auto& blob : blobs) {
    line += " {" + std::to_string(blob.tag) + "/" + std::to_string(blob.rank) + ":" +
            ReadAll(*item.ReadBlob(blob.tag)) + "}";
  }
  return line;
}

// The tree depth first, children in the order the reader yields them; referenced items are not
// descended into, as references may form cycles.
inline void Dump(const AppBackup::ItemReader& item, int depth, std::vector<std::string>& lines) {
  bool reference = false;
  lines.push_back(ItemLine(item, depth, reference));
  if (reference) return;
  for (auto children = item.GetChildren(); children->IsValid(); children->MoveNext()) {
    Dump(*children->GetValue(), depth + 1, lines);
  }
}

// As `Dump`, with each item's children in the order of their lines, for trees whose row order the
// storage does not fix.
inline std::vector<std::string> DumpSorted(const AppBackup::ItemReader& item, int depth = 0) {
  bool reference = false;
  std::vector<std::string> lines{ItemLine(item, depth, reference)};
  if (reference) return lines;
  std::vector<std::vector<std::string>> subtrees;
  for (auto children = item.GetChildren(); children->IsValid(); children->MoveNext()) {
    subtrees.push_back(DumpSorted(*children->GetValue(), depth + 1));
  }
  std::sort(subtrees.begin(), subtrees.end());
  for (const auto& subtree : subtrees) lines.insert(lines.end(), subtree.begin(), subtree.end());
  return lines;
}

}  // namespace ranked_testing
