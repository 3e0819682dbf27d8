// A stand-in for everything a local session bridge opens, for tests of the bridge: a storage
// factory whose readers map chains to versions as a test sets them and whose writers number their
// chain and answer `Close` as set, and a place access road whose places (over an in-memory place)
// note their commit steps. Every call worth seeing is noted on one `CallLog`, e.g. "GetPlace 1",
// "CreateStorages 1", "Save A", "BeginCommit", "Close A 0", "Commit session 1", "Close place",
// "RemoveItems A 1:{10}", "Cancel A"; its hook makes any of them fail.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plugin/bridge/testing/recording_storages.h"
#include "plugin/items/backups_accessor.h"
#include "plugin/items/storage_candidate.h"
#include "plugin/places/place_access.h"

namespace AppBackup::testing {

// "1:{10,11} 2:{12}"; "-" for an empty map.
std::string Describe(const ChainMap& chains);

struct StandInStorage {
  std::u16string name;
  ChainMap chains;  // the reader's chains with all their versions
  bool has_reader = true;
  bool has_writer = true;
  Core::Optional<std::uint64_t> chain_number;  // the writer's answer to SetCoordinator
  bool close_answer = false;                   // the writer's answer to Close
  StorageProperties properties;
};

class StandInStorageFactory final : public StorageFactory {
 public:
  StandInStorageFactory(std::shared_ptr<CallLog> log, std::vector<StandInStorage> storages)
      : log_(std::move(log)), storages_(std::move(storages)) {}
  std::vector<StorageCandidate> CreateStorages(std::shared_ptr<ArchivePlace> place,
                                               const std::u16string& archive_name,
                                               std::uint32_t open_mode,
                                               const ArchiveSessionOptions& options) override;

  // The coordinators the storages were given, for asking them after the session.
  std::vector<std::shared_ptr<ItemStorageCoordinator>> coordinators;

 private:
  std::shared_ptr<CallLog> log_;
  std::vector<StandInStorage> storages_;
};

// The places' settings; the test may change them between sessions.
struct StandInPlaceSettings {
  bool coordinating_deletion = false;
  std::shared_ptr<BackupsAccessor> backups;  // null: the place has none
};

// A trivial access environment whose accessor notes "GetPlace <mode>" and gives a recording
// place over a new in-memory place.
std::shared_ptr<ArchivePlaceAccessEnvironment> CreateStandInEnvironment(
    std::shared_ptr<CallLog> log, std::shared_ptr<StorageFactory> factory,
    std::shared_ptr<StandInPlaceSettings> settings);

}  // namespace AppBackup::testing
