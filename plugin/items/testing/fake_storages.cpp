/*
 * Answers storage calls with fixed results and keeps a trace of them for the tests. The reader
 * counts calls by name and opens its root on the shared tree; the writer keeps what it was handed
 * in public fields. Checks, replication and removal leave the tree itself unchanged.
 */
#include "plugin/items/testing/fake_storages.h"

namespace AppBackup::testing {

bool FakeStorageReader::ContainsChain(std::uint64_t) const {
  // The counter map is mutable so that const operations can count too.
  ++calls_["ContainsChain"];
  return true;
}

ChainMap FakeStorageReader::GetChainsOfVersions(const std::set<std::uint64_t>& versions) const {
  ++calls_["GetChainsOfVersions"];
  // Every version is a chain of its own.
  ChainMap chains;
  for (const std::uint64_t version : versions) chains[version] = {version};
  return chains;
}

// Returns its input, which agrees with the mapping above, where a chain holds just the version it
// is named after.
ChainMap FakeStorageReader::GetVersionsOfChains(const ChainMap& chains) const {
  ++calls_["GetVersionsOfChains"];
  return chains;
}

std::unique_ptr<ItemReader> FakeStorageReader::OpenRootReader(std::shared_ptr<LinkResolver>) {
  ++calls_["OpenRootReader"];
  // The tree's reader is shared; hand out an owned view of it.
  struct Owned : ItemReaderDelegate {
    using ItemReaderDelegate::ItemReaderDelegate;
  };
  return std::make_unique<Owned>(tree_.OpenReader());
}

Core::Optional<std::uint32_t> FakeStorageReader::GetArchiveVersion(
    std::shared_ptr<LinkResolver>) const {
  ++calls_["GetArchiveVersion"];
  // An empty optional given to the constructor is passed on as it is.
  return archive_version_;
}

void FakeStorageReader::CheckItems(const ChainMap&, ItemCheckControl&) { ++calls_["CheckItems"]; }

bool FakeStorageReader::Check(ItemCheckControl&) {
  ++calls_["Check"];
  return true;
}

void FakeStorageReader::ReplicateItems(const ChainMap&, ItemStorageWriter&, ItemCheckControl&) {
  ++calls_["ReplicateItems"];
}

void FakeStorageReader::Cancel() { ++calls_["Cancel"]; }

int FakeStorageReader::Calls(const std::string& operation) const {
  const auto found = calls_.find(operation);
  // Looks up without inserting, so an operation that was not called reads as 0.
  return found == calls_.end() ? 0 : found->second;
}

std::unique_ptr<ItemWriter> FakeStorageWriter::OpenRoot(PropertyMapHolder properties,
                                                        std::shared_ptr<LinkResolver>) {
  // Kept for inspection and not written into the tree; a second call replaces it.
  root_properties = std::move(properties);
  return tree_.OpenWriter();
}

void FakeStorageWriter::RemoveItems(const ChainMap& chains, std::shared_ptr<PropertyNameEncoder>) {
  // Records the request; the items stay in the tree.
  removed.push_back(chains);
}

bool FakeStorageWriter::Close(std::uint8_t) {
  ++closes;
  return true;
}

}  // namespace AppBackup::testing
