// Storage readers and writers over a `FakeTreeStorage` for tests of the storage decorators, and a
// backups accessor that records what it hears. One thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "plugin/items/backups_accessor.h"
#include "plugin/items/item_delegates.h"
#include "plugin/items/item_storage.h"
#include "plugin/items/testing/fake_tree_storage.h"

namespace AppBackup::testing {

// What a reader reports, by value.
inline std::vector<std::uint32_t> AttributeRanksOf(const ItemReader& reader) {
  std::vector<std::uint32_t> ranks;
  reader.GetAttributeRanks(ranks);
  return ranks;
}

inline PropertyMap PropertiesAt(const ItemReader& reader, std::uint32_t rank) {
  PropertyMapHolder holder;
  reader.ReadProperties(rank, holder);
  return *holder;
}

class RecordingBackupsAccessor : public BackupsAccessor {
 public:
  void RegisterBackup(const Common::Guid& ancestor, const Common::Guid& backup) override {
    registered.emplace_back(ancestor, backup);
  }
  void DeleteSessions(const std::vector<Common::Guid>& sessions) override {
    deleted.push_back(sessions);
  }

  std::vector<std::pair<Common::Guid, Common::Guid>> registered;
  std::vector<std::vector<Common::Guid>> deleted;
};

// Reports `archive_version` and opens the tree's root; counts its calls by operation name.
class FakeStorageReader : public BaseItemStorageReader {
 public:
  FakeStorageReader(FakeTreeStorage& tree, Core::Optional<std::uint32_t> archive_version)
      : tree_(tree), archive_version_(std::move(archive_version)) {}
  bool ContainsChain(std::uint64_t chain) const override;
  ChainMap GetChainsOfVersions(const std::set<std::uint64_t>& versions) const override;
  ChainMap GetVersionsOfChains(const ChainMap& chains) const override;
  std::unique_ptr<ItemReader> OpenRootReader(std::shared_ptr<LinkResolver> resolver) override;
  Core::Optional<std::uint32_t> GetArchiveVersion(
      std::shared_ptr<LinkResolver> resolver) const override;
  void CheckItems(const ChainMap& chains, ItemCheckControl& control) override;
  bool Check(ItemCheckControl& control) override;
  void ReplicateItems(const ChainMap& chains, ItemStorageWriter& target,
                      ItemCheckControl& control) override;
  void Cancel() override;

  int Calls(const std::string& operation) const;

 private:
  FakeTreeStorage& tree_;
  Core::Optional<std::uint32_t> archive_version_;
  mutable std::map<std::string, int> calls_;
};

// Opens the tree's root for writing; records `RemoveItems`, `Save` and `Close`.
class FakeStorageWriter : public BaseItemStorageWriter {
 public:
  explicit FakeStorageWriter(FakeTreeStorage& tree) : tree_(tree) {}
  std::unique_ptr<ItemWriter> OpenRoot(PropertyMapHolder root_properties,
                                       std::shared_ptr<LinkResolver> resolver) override;
  void RemoveItems(const ChainMap& chains, std::shared_ptr<PropertyNameEncoder> encoder) override;
  void Save() override { ++saves; }
  bool Close(std::uint8_t flag) override;

  PropertyMapHolder root_properties;  // what the last OpenRoot received
  std::vector<ChainMap> removed;
  int saves = 0;
  int closes = 0;

 private:
  FakeTreeStorage& tree_;
};

}  // namespace AppBackup::testing
