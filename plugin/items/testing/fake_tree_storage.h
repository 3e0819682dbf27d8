// A storage's item tree in memory for tests: readers and writers over a tree built from a compact
// literal, with a journal of the writers' operations.
//
//   FakeTreeStorage tree({.name = u"root", .children = {
//       {.name = u"a", .properties = {{0, {{"size", std::uint64_t{4}}}}}},
//       {.name = u"b", .blobs = {{1, "bytes"}}}}});
//   std::shared_ptr<AppBackup::ItemReader> root = tree.OpenReader();
//
// Readers see the tree as it is when they are called. One thread at a time.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plugin/items/item_reader.h"
#include "plugin/items/item_writer.h"

namespace AppBackup::testing {

// One item and its subtree.
struct FakeItem {
  std::u16string name{};
  std::uint32_t type = 0;
  std::int64_t backup_time = 0;
  std::uint32_t rank = 0;
  std::map<std::uint32_t, PropertyMap> properties{};  // by rank
  std::map<std::uint8_t, std::string> blobs{};        // by tag
  std::list<FakeItem> children{};                     // a list: writers keep pointers to items
};

class FakeTreeStorage {
 public:
  explicit FakeTreeStorage(FakeItem root);

  // A reader of the root; children are found by name alone.
  std::shared_ptr<ItemReader> OpenReader();
  // A writer of the root; every operation of it and of the writers and blob streams it makes is
  // noted in the journal, e.g. "CreateChild a rank 1", "WriteProperties 2", "CreateBlob 7",
  // "Write 3", "CloseBlob", "Close a".
  std::unique_ptr<ItemWriter> OpenWriter();

  FakeItem& Root() { return *root_; }
  const std::vector<std::string>& Journal() const { return *journal_; }
  // How often readers were asked, by operation name ("GetChildren", "ReadProperties", ...).
  int Calls(const std::string& operation) const;

 private:
  std::shared_ptr<FakeItem> root_;
  std::shared_ptr<std::vector<std::string>> journal_;
  std::shared_ptr<std::map<std::string, int>> calls_;
};

// The UTF-16 name as narrow text, for journals and traces (units above 0x7F become '?').
std::string Narrow(const std::u16string& text);

}  // namespace AppBackup::testing
