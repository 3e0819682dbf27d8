// Test support for the storage over a directory place: a place that also renames (the
// consolidation's last step), a storage candidate opened with its own link resolver as a session
// would, and blob helpers.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "plugin/items/archive_session_options.h"
#include "plugin/items/item_by_uid_finder.h"
#include "plugin/items/link_resolver.h"
#include "plugin/items/storage_candidate.h"
#include "plugin/places/archive_place.h"
#include "plugin/places/testing/directory_host_archive.h"

namespace archive2_testing {

// The layout-2 test place, renaming within its directory (the target replaced).
class DirectoryPlace final : public AppBackup::ArchivePlaceDelegate {
 public:
  explicit DirectoryPlace(session_testing::DirectoryHostArchive& host);
  void Rename(const std::u16string& from, const std::u16string& to) override;

 private:
  session_testing::DirectoryHostArchive& host_;
};

// The storage `name` of `place`. Stored readers go before each save and at the end: the save
// lets go of the engine that reads them.
struct OpenedStorage {
  OpenedStorage(std::shared_ptr<AppBackup::ArchivePlace> place, std::uint32_t mode,
                const AppBackup::ArchiveSessionOptions& options = {},
                const std::u16string& name = u"store");
  ~OpenedStorage();

  // The root reader (null for an empty storage), opened once; the resolver finds through it.
  AppBackup::ItemReaderPtr Root();
  // The error code opening the root raises; 0 when it opens.
  std::uint32_t OpenError();
  std::unique_ptr<AppBackup::ItemWriter> OpenRoot(AppBackup::PropertyMapHolder properties);
  void DropReaders();
  void Save();
  bool Close();

  AppBackup::StorageCandidate candidate;
  std::shared_ptr<AppBackup::ItemByUidFinder> finder =
      std::make_shared<AppBackup::ItemByUidFinder>();
  std::shared_ptr<AppBackup::LinkResolver> links;
  AppBackup::ItemReaderPtr root;
  bool root_opened = false;
};

// Bytes that do not compress, the same for the same seed.
std::vector<std::uint8_t> PatternBytes(std::size_t size, std::uint64_t seed);
std::vector<std::uint8_t> ReadBlobBytes(const AppBackup::ItemReader& item, std::uint8_t tag);

}  // namespace archive2_testing
