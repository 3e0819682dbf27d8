/*
 * Builds an in-memory session environment whose storages and places answer from values set in
 * advance and write a line to one shared log for most of the calls they take. The environment
 * hands out an accessor, the accessor a new place per request, and the storage factory turns its
 * configured list into readers and writers. All of them share the log, so its lines show the order
 * of calls across storages and places. Readers and writers also hold a plain reference to their
 * factory and append the coordinators they receive to it, so the factory must outlive them.
 */
#include "plugin/bridge/testing/stand_in_session.h"

#include <utility>

#include "plugin/items/item_storage_coordinator.h"
#include "plugin/places/archive_place.h"
#include "plugin/places/testing/memory_archive_place.h"

namespace AppBackup::testing {
namespace {

// Narrows each UTF-16 unit to one char, so only ASCII names come through unchanged; the log lines
// need no more than that.
std::string NarrowName(const std::u16string& text) { return std::string(text.begin(), text.end()); }

class StandInStorageReader final : public BaseItemStorageReader {
 public:
  StandInStorageReader(std::string name, ChainMap chains, std::shared_ptr<CallLog> log,
                       StandInStorageFactory& factory)
      : name_(std::move(name)),
        chains_(std::move(chains)),
        log_(std::move(log)),
        factory_(factory) {}

  void SetCoordinator(std::shared_ptr<ItemStorageCoordinator> coordinator) override {
    factory_.coordinators.push_back(std::move(coordinator));
  }
  bool ContainsChain(std::uint64_t chain) const override { return chains_.count(chain) != 0; }
  // Intersects each held chain with the wanted versions. With 1:{10,11} 2:{12} held, asking for
  // {11} gives 1:{11}. The result entry is made only on a hit, so a chain without a match is
  // absent rather than present with an empty set.
  ChainMap GetChainsOfVersions(const std::set<std::uint64_t>& versions) const override {
    ChainMap result;
    for (const auto& [chain, held] : chains_) {
      for (const std::uint64_t version : versions) {
        if (held.count(version) != 0) result[chain].insert(version);
      }
    }
    return result;
  }
  // Keeps the requested chains whose held versions are all requested, and copies the request, not
  // the held set. With 1:{10,11} held, a request of 1:{10} is dropped because 11 is left out,
  // while 1:{10,11,12} comes back whole, 12 included.
  ChainMap GetVersionsOfChains(const ChainMap& chains) const override {
    ChainMap result;
    for (const auto& [chain, requested] : chains) {
      const auto it = chains_.find(chain);
      // Stays true for a chain this storage doesn't hold, so such a chain is returned just as it
      // was requested.
      bool whole = true;
      if (it != chains_.end()) {
        for (const std::uint64_t version : it->second) whole = whole && requested.count(version);
      }
      if (whole) result[chain] = requested;
    }
    return result;
  }
  std::unique_ptr<ItemReader> OpenRootReader(std::shared_ptr<LinkResolver>) override {
    return nullptr;
  }
  Core::Optional<std::uint32_t> GetArchiveVersion(std::shared_ptr<LinkResolver>) const override {
    return {};
  }
  void CheckItems(const ChainMap& chains, ItemCheckControl&) override {
    log_->Note("CheckItems " + name_ + " " + Describe(chains));
  }
  // Succeeds unless the log's hook throws from the note; the control is left untouched.
  bool Check(ItemCheckControl&) override {
    log_->Note("Check " + name_);
    return true;
  }
  void ReplicateItems(const ChainMap&, ItemStorageWriter&, ItemCheckControl&) override {
    log_->Note("ReplicateItems " + name_);
  }
  void SetWriteSpeed(std::uint32_t limit) override {
    log_->Note("SetWriteSpeed " + name_ + " " + std::to_string(limit));
  }
  void Cancel() override { log_->Note("Cancel " + name_); }

 private:
  const std::string name_;
  const ChainMap chains_;
  const std::shared_ptr<CallLog> log_;
  // Not owned; the coordinators go into this object's list, where they stay alive after the reader
  // is gone.
  StandInStorageFactory& factory_;
};

class StandInStorageWriter final : public BaseItemStorageWriter {
 public:
  // The storage's settings are copied here, so the writer doesn't depend on the configured entry
  // afterwards. The root recorder gets the wide name, the log lines the narrowed one.
  StandInStorageWriter(const StandInStorage& storage, std::shared_ptr<CallLog> log,
                       StandInStorageFactory& factory)
      : name_(NarrowName(storage.name)),
        chain_number_(storage.chain_number),
        close_answer_(storage.close_answer),
        log_(std::move(log)),
        factory_(factory),
        root_(std::make_shared<RecordingStorageWriter>(storage.name, log_, blobs_)) {}

  Core::Optional<std::uint64_t> SetCoordinator(
      std::shared_ptr<ItemStorageCoordinator> coordinator) override {
    factory_.coordinators.push_back(std::move(coordinator));
    return chain_number_;
  }
  std::unique_ptr<ItemWriter> OpenRoot(PropertyMapHolder properties,
                                       std::shared_ptr<LinkResolver> resolver) override {
    return root_->OpenRoot(std::move(properties), std::move(resolver));
  }
  void RemoveItems(const ChainMap& chains, std::shared_ptr<PropertyNameEncoder>) override {
    log_->Note("RemoveItems " + name_ + " " + Describe(chains));
  }
  void Save() override { log_->Note("Save " + name_); }
  bool Close(std::uint8_t flag) override {
    // std::to_string promotes the 8-bit flag to int, so 0 is logged as the digit "0" and not as a
    // raw character.
    log_->Note("Close " + name_ + " " + std::to_string(flag));
    return close_answer_;
  }

 private:
  const std::string name_;
  const Core::Optional<std::uint64_t> chain_number_;
  const bool close_answer_;
  const std::shared_ptr<CallLog> log_;
  StandInStorageFactory& factory_;
  // Must stay declared before root_, as log_ must: members are initialized in declaration order,
  // and root_ is built from both.
  std::shared_ptr<std::map<std::string, std::string>> blobs_ =
      std::make_shared<std::map<std::string, std::string>>();
  const std::shared_ptr<RecordingStorageWriter> root_;
};

// Notes the deletion steps in the shared log. The question whether deletion is being coordinated
// leaves no line, so asking it doesn't disturb an expected sequence.
class NotingDeletionCoordinator final : public DeletionCoordinator {
 public:
  NotingDeletionCoordinator(std::shared_ptr<CallLog> log, bool coordinating)
      : log_(std::move(log)), coordinating_(coordinating) {}
  void BeginCommit() override { log_->Note("BeginCommit"); }
  bool IsCoordinatingDeletion() override { return coordinating_; }
  void AbortDeletion() override { log_->Note("AbortDeletion"); }
  void CoordinateDeletion() override { log_->Note("CoordinateDeletion"); }

 private:
  const std::shared_ptr<CallLog> log_;
  const bool coordinating_;
};

// The overridden calls end here and are not forwarded to the in-memory place; whatever isn't
// overridden goes to the delegate base.
class RecordingPlace final : public ArchivePlaceDelegate {
 public:
  RecordingPlace(std::shared_ptr<CallLog> log, std::shared_ptr<StandInPlaceSettings> settings)
      : ArchivePlaceDelegate(std::make_shared<session_testing::MemoryArchivePlace>()),
        log_(std::move(log)),
        settings_(std::move(settings)) {}

  std::shared_ptr<BackupsAccessor> GetBackupsAccessor() override {
    log_->Note("GetBackupsAccessor");
    return settings_->backups;
  }
  std::shared_ptr<DeletionCoordinator> GetDeletionCoordinator() override {
    // The flag is copied into a new coordinator on each call, so a later change of the settings
    // reaches only coordinators requested after it.
    return std::make_shared<NotingDeletionCoordinator>(log_, settings_->coordinating_deletion);
  }
  // Logs whether a session id was given, not its value: an id with final set gives "Commit session
  // 1", no id with final clear gives "Commit none 0".
  void Commit(const Core::Optional<Common::Guid>& session, bool final) override {
    log_->Note(std::string("Commit ") + (session.HasValue() ? "session " : "none ") +
               std::to_string(final));
  }
  void Close() override { log_->Note("Close place"); }

 private:
  const std::shared_ptr<CallLog> log_;
  const std::shared_ptr<StandInPlaceSettings> settings_;
};

class StandInAccessor final : public ArchivePlaceAccessor {
 public:
  StandInAccessor(std::shared_ptr<CallLog> log, std::shared_ptr<StandInPlaceSettings> settings)
      : log_(std::move(log)), settings_(std::move(settings)) {}
  std::unique_ptr<ArchivePlace> GetPlace(
      const std::u16string&, std::uint32_t open_mode, const ArchiveSessionOptions&,
      std::shared_ptr<Canceller>, std::shared_ptr<ArchiveManagement::RealArchiveDeleter>) override {
    log_->Note("GetPlace " + std::to_string(open_mode));
    // Each request gets a place over its own fresh memory, so nothing stored in one carries over
    // to the next; only the log and the settings are shared.
    return std::make_unique<RecordingPlace>(log_, settings_);
  }

 private:
  const std::shared_ptr<CallLog> log_;
  const std::shared_ptr<StandInPlaceSettings> settings_;
};

class StandInAccessorFactory final : public ArchivePlaceAccessorFactory {
 public:
  StandInAccessorFactory(std::shared_ptr<CallLog> log,
                         std::shared_ptr<StandInPlaceSettings> settings)
      : log_(std::move(log)), settings_(std::move(settings)) {}
  std::unique_ptr<ArchivePlaceAccessor> CreateAccessor() override {
    return std::make_unique<StandInAccessor>(log_, settings_);
  }

 private:
  const std::shared_ptr<CallLog> log_;
  const std::shared_ptr<StandInPlaceSettings> settings_;
};

}  // namespace

// Chains and versions are written in the order the containers iterate. A chain with no versions
// still appears, as in "3:{}", which keeps it distinct from the "-" of an empty map.
std::string Describe(const ChainMap& chains) {
  if (chains.empty()) return "-";
  std::string text;
  for (const auto& [chain, versions] : chains) {
    if (!text.empty()) text += " ";
    text += std::to_string(chain) + ":{";
    bool first = true;
    for (const std::uint64_t version : versions) {
      text += (first ? "" : ",") + std::to_string(version);
      first = false;
    }
    text += "}";
  }
  return text;
}

// Only the open mode is used, and only for the log. Every call builds new readers and writers from
// the configured list, in its order, while the coordinators list is not cleared and so grows
// across sessions.
std::vector<StorageCandidate> StandInStorageFactory::CreateStorages(std::shared_ptr<ArchivePlace>,
                                                                    const std::u16string&,
                                                                    std::uint32_t open_mode,
                                                                    const ArchiveSessionOptions&) {
  log_->Note("CreateStorages " + std::to_string(open_mode));
  std::vector<StorageCandidate> candidates;
  for (const StandInStorage& storage : storages_) {
    StorageCandidate candidate;
    candidate.Name = storage.name;
    candidate.Properties = storage.properties;
    // A storage set up without a reader or writer leaves that field of the candidate as it was
    // default-constructed, which lets a test offer one-sided storages.
    if (storage.has_reader) {
      candidate.Reader = std::make_shared<StandInStorageReader>(NarrowName(storage.name),
                                                                storage.chains, log_, *this);
    }
    if (storage.has_writer) {
      candidate.Writer = std::make_shared<StandInStorageWriter>(storage, log_, *this);
    }
    candidates.push_back(std::move(candidate));
  }
  return candidates;
}

// The settings stay shared with the caller, so a change made after this call is seen by the places
// already handed out as well as by later ones.
std::shared_ptr<ArchivePlaceAccessEnvironment> CreateStandInEnvironment(
    std::shared_ptr<CallLog> log, std::shared_ptr<StorageFactory> factory,
    std::shared_ptr<StandInPlaceSettings> settings) {
  return CreateTrivialArchivePlaceAccessEnvironment(
      std::make_shared<StandInAccessorFactory>(std::move(log), std::move(settings)),
      std::move(factory));
}

}  // namespace AppBackup::testing
