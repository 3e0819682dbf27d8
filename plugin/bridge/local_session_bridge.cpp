/*
 * Runs one archive session at a time: opening assembles the place, the storages, their coordinator
 * and a read and a write side, to which later calls are forwarded. Open builds all of this in
 * local objects and publishes it last, so a throw on the way leaves the bridge as it was. Close
 * takes the session record out first, ends both sides, and then either runs a commit procedure
 * chosen by the mode or closes the place. The mode also decides which operations are permitted,
 * and one canceller is shared by the place, the views and the write session.
 */
#include "plugin/bridge/local_session_bridge.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "plugin/bridge/active_session.h"
#include "plugin/bridge/backup_deletion.h"
#include "plugin/bridge/composed_storage_writer_factory.h"
#include "plugin/bridge/internal/storage_coordination.h"
#include "plugin/bridge/local_items_view.h"
#include "plugin/bridge/local_read_session.h"
#include "plugin/bridge/write_session.h"
#include "plugin/bridge/write_session_over_item_writers.h"
#include "plugin/file/cache/block_cache.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/text/message_format.h"
#include "plugin/items/common_item_storage.h"
#include "plugin/items/grouped_item_reader.h"
#include "plugin/items/item_by_uid_finder.h"
#include "plugin/items/item_properties.h"
#include "plugin/items/link_resolver.h"
#include "plugin/places/archive_place.h"
#include "plugin/places/archive_place_with_cache_support.h"
#include "plugin/places/cancel_checking_archive_place.h"
#include "plugin/places/thread_safe_archive_place.h"
#include "plugin/protocol/handle_generator.h"
#include "plugin/protocol/read_session.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0x4B19E6D2C07A835F;
// The highest archive version that can be opened: 8 passes and 9 is refused.
constexpr std::uint32_t kArchiveVersionLimit = 8;

// Names the function and number outright, so the site passed on does not follow the real position
// of the call in the source.
#define BRIDGE_SITE(function, line) TARVO_ERROR_SITE_AT(kSiteConstant, function, line)

[[noreturn]] void ThrowNotPermitted(const Common::LineTag& site) {
  throw InitErrorWithMessage(site, kOperationNotPermittedErrorCode,
                             GetMessageText(kMsgOperationNotPermittedForArchive));
}

// Copies the values in the map's own order. For shared pointers the copies share ownership, so the
// result stays good after the map is replaced.
template <class Map>
std::vector<typename Map::mapped_type> ValuesOf(const Map& map) {
  std::vector<typename Map::mapped_type> values;
  values.reserve(map.size());
  for (const auto& [name, value] : map) values.push_back(value);
  return values;
}

// Looks the name up with find, so a missing one throws and adds no entry. The reference points
// into the session record and is good only until that record is replaced.
const StorageProperties& PropertiesOf(const ActiveSession& session, const std::u16string& name,
                                      const Common::LineTag& site) {
  const auto it = session.Properties.find(name);
  if (it == session.Properties.end()) ThrowExpressionError(site, "it != container.end()");
  return it->second;
}

class LocalArchiveSessionBridge;

// Lets a place ask the bridge that opened it to delete slices. The pointer back is weak because
// the bridge's session holds the place, and the place was given this deleter; a shared pointer
// could close a ring that keeps the bridge alive.
class SliceDeleter final : public ArchiveManagement::RealArchiveDeleter {
 public:
  explicit SliceDeleter(std::weak_ptr<LocalArchiveSessionBridge> bridge)
      : bridge_(std::move(bridge)) {}
  void DeleteSlices(const std::vector<Common::Guid>& backup_ids) override;

 private:
  const std::weak_ptr<LocalArchiveSessionBridge> bridge_;
};

// Must be owned by a shared_ptr when Open is called, because Open passes weak_from_this to the
// slice deleter. With another kind of owner that pointer would be empty, and slice deletion would
// silently do nothing.
class LocalArchiveSessionBridge final
    : public ArchiveSessionBridge,
      public std::enable_shared_from_this<LocalArchiveSessionBridge> {
 public:
  // The canceller and the handle generator belong to the bridge, not to one session: after a close
  // and a new open, the same generator goes on numbering and the same canceller serves again.
  LocalArchiveSessionBridge(std::shared_ptr<ArchivePlaceAccessEnvironment> environment,
                            std::shared_ptr<RawArchiveAccessEnvironment> raw_access)
      : environment_(std::move(environment)),
        canceller_(CreateStandardCanceller()),
        handles_(CreateHandleGenerator(0)),
        raw_access_(std::move(raw_access)) {}

  // Read operations.
  std::uint64_t OpenBlob(std::uint64_t view, std::uint64_t item_key, std::uint8_t tag) override {
    return ReadSide(BRIDGE_SITE("OpenBlob", 552)).OpenBlob(view, item_key, tag);
  }
  std::unique_ptr<Buffer> ReadNextBlock(std::uint64_t blob, std::uint64_t size) override {
    return ReadSide(BRIDGE_SITE("ReadNextBlock", 558)).ReadNextBlock(blob, size);
  }
  std::unique_ptr<Buffer> ReadBlock(std::uint64_t blob, std::uint64_t position, std::uint64_t size,
                                    bool sequential) override {
    return ReadSide(BRIDGE_SITE("ReadBlock", 564)).ReadBlock(blob, position, size, sequential);
  }
  void CloseBlob(std::uint64_t blob) override {
    ReadSide(BRIDGE_SITE("CloseBlob", 570)).CloseBlob(blob);
  }
  std::uint64_t OpenView(const ItemSelection& selection) override {
    return ReadSide(BRIDGE_SITE("OpenView", 514)).OpenView(selection);
  }
  void ReadNextFrame(std::uint64_t view, std::uint32_t max_count,
                     std::vector<ItemData>& frame) override {
    ReadSide(BRIDGE_SITE("ReadNextFrame", 520)).ReadNextFrame(view, max_count, frame);
  }
  void CancelView(std::uint64_t view) override {
    ReadSide(BRIDGE_SITE("CancelView", 526)).CancelView(view);
  }
  void CloseView(std::uint64_t view) override {
    ReadSide(BRIDGE_SITE("CloseView", 532)).CloseView(view);
  }

  // Write operations.
  void OpenStorageItem(const std::u16string& storage_name, std::uint64_t handle,
                       PropertyMapHolder storage_properties) override {
    WriteSide(BRIDGE_SITE("OpenStorageItem", 538))
        .OpenStorageItem(storage_name, handle, std::move(storage_properties));
  }
  void PostBatch(std::unique_ptr<WriteOperationsBatch> batch) override {
    WriteSide(BRIDGE_SITE("PostBatch", 544)).PostBatch(std::move(batch));
  }

  void Open(const std::u16string& archive_name, std::uint32_t mode,
            ArchiveSessionOptions& options) override;

  void Cancel() override {
    // The canceller comes first because it works even while Open is still running: the session
    // record is published only at the end of Open, so until then the snapshot below holds none of
    // the new readers.
    canceller_->Cancel();
    for (const auto& reader : SnapshotReaders()) reader->Cancel();
  }

  void Close(bool commit) override;

  void DeleteRoots(std::uint64_t low_backup_time, std::uint64_t high_backup_time) override {
    RequireDeletionSession(BRIDGE_SITE("DeleteRoots", 398), BRIDGE_SITE("DeleteRoots", 400));
    DeleteRootsByBackupTime(session_, NonOwningShare(), low_backup_time, high_backup_time);
  }

  ChainMap GetDeletableVersions(const std::set<std::uint64_t>& versions) override {
    RequireOpen(BRIDGE_SITE("GetDeletableVersions", 407));
    // The deletable versions by the chains that hold them.
    ChainMap chains;
    // Passed because the call takes it; this operation returns the chains alone.
    bool dependent = false;
    ResolveDeletableChains(ValuesOf(session_.Readers), versions, chains, dependent);
    return chains;
  }

  void DeleteItems(const std::set<std::uint64_t>& versions) override {
    RequireDeletionSession(BRIDGE_SITE("DeleteItems", 413), BRIDGE_SITE("DeleteItems", 415));
    // The qualified name is needed: without it, the method of the same name would hide the free
    // function and the call would not compile.
    AppBackup::DeleteItems(session_, NonOwningShare(), versions);
  }

  bool CheckItems(const std::set<std::uint64_t>& versions, ItemCheckControl& control) override {
    // To DoCheckItems an empty set means a full check, so a request that names no versions has to
    // be answered here, without checking.
    if (versions.empty()) return false;
    return DoCheckItems(versions, control);
  }
  bool Check(ItemCheckControl& control) override { return DoCheckItems({}, control); }

  bool ReplicateItems(const ChainMap& chains, ItemStorageWriter& target,
                      ItemCheckControl& control) override {
    // A wrong mode throws, while the cases that cannot be served return false: no chains given, a
    // number of readers other than one, or a storage that does not support replication. A caller
    // can so tell a refusal from work not done.
    if (ModeNumber(session_.OpenMode) != 0) ThrowNotPermitted(BRIDGE_SITE("ReplicateItems", 476));
    if (chains.empty() || session_.Readers.size() != 1) return false;
    const auto& [name, reader] = *session_.Readers.begin();
    if (PropertiesOf(session_, name, BRIDGE_SITE("operator()", 483)).CanReplicateItems == 0) {
      return false;
    }
    reader->ReplicateItems(chains, target, control);
    return true;
  }

  void SetWriteSpeed(std::uint32_t limit) override {
    // Also covers the use of the write side below: Open sets that pointer before it publishes the
    // session record, and Close clears it after taking the record out.
    RequireOpen(BRIDGE_SITE("SetWriteSpeed", 496));
    write_->SetWriteSpeed(limit);
    for (const auto& [name, reader] : session_.Readers) reader->SetWriteSpeed(limit);
  }
  void SetWriteSpeedPercent(std::uint32_t percent) override {
    RequireOpen(BRIDGE_SITE("SetWriteSpeedPercent", 504));
    write_->SetWriteSpeedPercent(percent);
    for (const auto& [name, reader] : session_.Readers) reader->SetWriteSpeedPercent(percent);
  }

  std::shared_ptr<ItemStorageInfo> GetSingleStorageInfo() override {
    // With no reader or with several there is no single storage to describe, so the answer is
    // null.
    if (session_.Readers.size() != 1) return nullptr;
    return session_.Readers.begin()->second->GetStorageInfo();
  }

  // For the slice deleter.
  void DeleteSlicesOfSession(const std::vector<Common::Guid>& backup_ids) {
    // Close takes the session record out before it runs a commit procedure, so a request that
    // arrives from then on throws here.
    if (!IsOpen(session_)) {
      ThrowExpressionError(BRIDGE_SITE("DeleteSlices", 577), "ActiveSession.ArchiveSessionId");
    }
    DeleteSlicesByBackupId(session_, NonOwningShare(), backup_ids);
  }

 private:
  // The returned reference does not own the read session, so Close must not run until the call
  // made on it has ended. The same holds for the write side.
  ReadSession& ReadSide(const Common::LineTag& site) {
    if (read_ == nullptr) ThrowExpressionError(site, "!!Read");
    return *read_;
  }
  WriteSession& WriteSide(const Common::LineTag& site) {
    if (write_ == nullptr) ThrowExpressionError(site, "!!Write");
    return *write_;
  }
  void RequireOpen(const Common::LineTag& site) const {
    if (!IsOpen(session_)) ThrowExpressionError(site, "ActiveSession.ArchiveSessionId");
  }
  // Takes two sites because it can fail in two ways: no open session, or a mode other than 2. The
  // open test comes first, so a closed bridge is not reported as a forbidden operation.
  void RequireDeletionSession(const Common::LineTag& open_site, const Common::LineTag& mode_site) {
    RequireOpen(open_site);
    if (ModeNumber(session_.OpenMode) != 2) ThrowNotPermitted(mode_site);
  }
  // The deletion walks read the session's items back through this bridge while it runs.
  std::shared_ptr<ItemStorageBridge> NonOwningShare() {
    // The deleter does nothing, so dropping the last copy leaves the bridge alive. A copy does not
    // keep the bridge alive either, and must not be held beyond it.
    return std::shared_ptr<ItemStorageBridge>(this, [](ItemStorageBridge*) {});
  }

  // Works in mode 0 and in the append modes, and throws in others. False means that nothing was
  // checked; an empty version set asks each reader for a full check.
  bool DoCheckItems(const std::set<std::uint64_t>& versions, ItemCheckControl& control) {
    const std::uint32_t mode = ModeNumber(session_.OpenMode);
    if (mode != 0 && !IsAppendMode(mode)) ThrowNotPermitted(BRIDGE_SITE("DoCheckItems", 428));
    if (session_.Readers.empty()) return false;
    // A pass of its own, ahead of the checking: one storage that cannot check ends the call before
    // work has begun on another.
    for (const auto& [name, reader] : session_.Readers) {
      if (PropertiesOf(session_, name, BRIDGE_SITE("operator()", 435)).CanCheckItems == 0) {
        return false;
      }
    }
    for (const auto& [name, reader] : session_.Readers) {
      if (!versions.empty()) {
        // The same versions go to each reader, which turns them into its own chains before
        // checking those.
        reader->CheckItems(reader->GetChainsOfVersions(versions), control);
      } else {
        reader->Check(control);
      }
    }
    return true;
  }

  // `Cancel` may race `Open` and `Close`, which replace the readers: it reads them under the lock
  // and cancels them outside it.
  std::vector<std::shared_ptr<ItemStorageReader>> SnapshotReaders() {
    std::lock_guard<std::mutex> lock(readers_mutex_);
    return ValuesOf(session_.Readers);
  }

  const std::shared_ptr<ArchivePlaceAccessEnvironment> environment_;
  // The owner keeps the read session alive, while the raw pointer beside it serves the calls and,
  // when null, shows that there is no read side. Open sets both and Close clears both; the write
  // pair follows the same rule.
  std::shared_ptr<ReadSession> read_owner_;
  ReadSession* read_ = nullptr;
  std::shared_ptr<WriteSession> write_owner_;
  WriteSession* write_ = nullptr;
  const std::shared_ptr<Canceller> canceller_;
  // Replaced as the last step of Open and reset at the start of Close; whether the bridge is open
  // is read from it.
  ActiveSession session_;
  const std::shared_ptr<HandleGenerator> handles_;
  const std::shared_ptr<RawArchiveAccessEnvironment> raw_access_;
  std::mutex readers_mutex_;  // guards the session record's replacement against `Cancel`
};

void SliceDeleter::DeleteSlices(const std::vector<Common::Guid>& backup_ids) {
  // The locked pointer keeps the bridge alive until the deletion returns. If the bridge is already
  // gone, so is its session, and the request is dropped.
  const std::shared_ptr<LocalArchiveSessionBridge> bridge = bridge_.lock();
  if (bridge == nullptr) return;
  bridge->DeleteSlicesOfSession(backup_ids);
}

// The coordinator's chain number: the writers' largest, one more for a mode that starts a chain,
// and 1 when no writer numbers its chain.
std::uint64_t ChooseChainNumber(std::uint64_t largest, std::uint32_t open_mode) {
  // With a largest number of 5, mode 3 gives 6 and other modes give 5. A largest of 0 gives 1 in
  // every mode, without the extra step.
  if (largest == 0) return 1;
  return ModeNumber(open_mode) == 3 ? largest + 1 : largest;
}

// The steps of `Open`, in order. Each either completes or throws before the bridge changes.

// Refuses an open bridge, an archive version beyond this code's and an empty name.
void CheckOpenRequest(const ActiveSession& current, const std::u16string& archive_name,
                      const ArchiveSessionOptions& options) {
  if (IsOpen(current)) {
    throw InitErrorWithMessage(BRIDGE_SITE("Open", 300), kArchiveAlreadyOpenErrorCode,
                               GetMessageText(kMsgArchiveAlreadyOpen));
  }
  if (options.ArchiveVersion > kArchiveVersionLimit) {
    const std::u16string text = FormatMessageWithNumber(
        GetMessageText(kMsgArchiveVersionNotSupported), options.ArchiveVersion);
    throw InitErrorWithMessage(BRIDGE_SITE("Open", 306), kArchiveVersionNotSupportedErrorCode,
                               text.c_str());
  }
  if (archive_name.empty()) {
    throw InitErrorWithMessage(BRIDGE_SITE("Open", 309), kArchiveNameEmptyErrorCode,
                               GetMessageText(kMsgArchiveNameEmpty));
  }
}

// A new random identifier; archive version 1 names its own backup id instead, which an append
// mode must give.
Common::Guid ChooseSessionId(std::uint32_t mode, const ArchiveSessionOptions& options) {
  Common::Guid id;
  // Generated for version 1 as well, where it is the fallback: outside the append modes a missing
  // backup id is allowed, and this identifier is used instead.
  if (!GenerateGuid(id, kRandomGuid)) {
    ThrowExpressionError(BRIDGE_SITE("Open", 312), "GenerateGuid(ArchiveSessionId)");
  }
  if (options.ArchiveVersion != 1) return id;
  Core::Optional<Common::Guid> backup_id = CopyOptionalGuid(options);
  // An all-zero identifier would make the open session look closed.
  if (backup_id.HasValue() && backup_id.Get() == Common::Guid{}) backup_id = {};
  if (IsAppendMode(mode) && backup_id.IsEmpty()) {
    ThrowExpressionError(BRIDGE_SITE("Open", 316), "!(IsAppendMode(mode) && backupId.IsNull())");
  }
  return backup_id.HasValue() ? backup_id.Get() : id;
}

// The place the strategy's accessor gives, behind the session's block cache, a lock and the
// session's cancellation.
std::shared_ptr<ArchivePlace> OpenSessionPlace(
    ArchivePlaceAccessStrategy& strategy, const std::u16string& archive_name, std::uint32_t mode,
    ArchiveSessionOptions& options, const std::shared_ptr<Canceller>& canceller,
    std::shared_ptr<ArchiveManagement::RealArchiveDeleter> deleter) {
  std::shared_ptr<ArchivePlace> place;
  {
    // The accessor serves only to obtain the place; the inner block destroys it before the
    // wrapping starts.
    const std::unique_ptr<ArchivePlaceAccessor> accessor =
        strategy.GetPlaceAccessorFactory()->CreateAccessor();
    place = accessor->GetPlace(archive_name, mode, options, canceller, std::move(deleter));
  }
  std::shared_ptr<BlockCache> cache = CreateLruBlockCache(kSessionBlockBytes, kSessionBlockCount);
  // Calls pass the wrappers in the reverse of this order: cancel check, lock, cache, place. The
  // lock thus covers the cache as well as the place, and the cancel check, being outermost, does
  // not wait for another thread's call.
  place = CreateArchivePlaceWithCacheSupport(std::move(place), std::move(cache));
  place = CreateThreadSafeArchivePlace(std::move(place));
  return CreateCancelCheckingArchivePlace(std::move(place), canceller);
}

// The storages the factory finds in `place`, each told the host's bottleneck updater (when there
// is one) and wrapped in the common item storage of the session.
std::vector<StorageCandidate> OpenStorages(
    StorageFactory& factory, const std::shared_ptr<ArchivePlace>& place,
    const std::u16string& archive_name, std::uint32_t mode, const ArchiveSessionOptions& options,
    const Common::Guid& session_id, const std::shared_ptr<Backup::BottleneckUpdater>& bottleneck) {
  std::vector<StorageCandidate> candidates =
      factory.CreateStorages(place, archive_name, mode, options);
  // Comes before the wrapping below, so the updater is given to the readers and writers the
  // factory made. A candidate may lack either one, hence the null tests.
  if (bottleneck != nullptr) {
    for (const StorageCandidate& candidate : candidates) {
      if (candidate.Writer != nullptr) candidate.Writer->SetBottleneckUpdater(bottleneck);
      if (candidate.Reader != nullptr) candidate.Reader->SetBottleneckUpdater(bottleneck);
    }
  }
  const std::shared_ptr<BackupsAccessor> backups = place->GetBackupsAccessor();
  // Taken by reference, so each candidate is replaced in the list by its wrapped form.
  for (StorageCandidate& candidate : candidates) {
    candidate = CreateCommonItemStorage(candidate, session_id, mode, options, backups);
  }
  return candidates;
}

// Gives every storage the session's coordinator, whose chain number follows from the writers'
// answers, and files the storages in the session record; a session without any is refused.
void CoordinateStorages(std::vector<StorageCandidate> candidates, ActiveSession& session) {
  auto coordinator = std::make_shared<StoragesCoordinator>(candidates);
  const std::shared_ptr<ItemStorageCoordinator> proxy =
      CreateItemStorageCoordinatorProxy(coordinator);
  std::uint64_t largest = 0;
  // Every writer has to answer before the chain number can be set, as it depends on the largest
  // answer: 3, none and 5 leave 5, which becomes chain 6 in mode 3.
  for (const StorageCandidate& candidate : candidates) {
    if (candidate.Reader != nullptr) candidate.Reader->SetCoordinator(proxy);
    if (candidate.Writer != nullptr) {
      const Core::Optional<std::uint64_t> chain = candidate.Writer->SetCoordinator(proxy);
      if (chain.HasValue()) largest = std::max(largest, chain.Get());
    }
  }
  coordinator->SetChainNumber(ChooseChainNumber(largest, session.OpenMode));
  session.Coordinator = coordinator;
  session.ItemFinder = std::make_shared<ItemByUidFinder>();

  // All three maps use the candidate's name as key, which is how a reader's properties are found
  // later. A second candidate of the same name would replace the first.
  for (const StorageCandidate& candidate : candidates) {
    if (candidate.Reader != nullptr) session.Readers[candidate.Name] = candidate.Reader;
    if (candidate.Writer != nullptr) session.Writers[candidate.Name] = candidate.Writer;
    session.Properties[candidate.Name] = candidate.Properties;
  }
  candidates.clear();
  if (session.Readers.empty() && session.Writers.empty()) {
    // No storage found its files: for a reader, an archive no save has committed to (an empty one,
    // or one whose first save was killed), which is no backup rather than a damaged store.
    throw AppendToErrorText(
        InitErrorWithMessage(BRIDGE_SITE("Open", 332), kDataStoresOpenFailedErrorCode,
                             GetMessageText(kMsgDataStoresOpenFailed)),
        GetMessageText(kMsgArchiveHoldsNoBackup));
  }
}

// The read side over every reader of the session, and the write side: the storages' writers in an
// append mode, none otherwise.
struct SessionSides {
  std::shared_ptr<ReadSession> read;
  std::shared_ptr<WriteSession> write;
};

SessionSides BuildSessionSides(ActiveSession& session, const std::shared_ptr<Canceller>& canceller,
                               const std::shared_ptr<HandleGenerator>& handles,
                               const ArchiveSessionOptions& options) {
  const std::vector<std::shared_ptr<ItemStorageReader>> readers = ValuesOf(session.Readers);
  // One resolver serves both sides: the query processors read through it, and the writer factory
  // and the write session get the same one.
  const std::shared_ptr<LinkResolver> resolver = CreateLinkResolver(readers, session.ItemFinder);
  session.PropertyEncoder = resolver->GetPropertyNameEncoder();
  std::shared_ptr<BatchQueryProcessorFactory> processors =
      CreateMultiStorageQueryProcessorFactory(readers, resolver, session.ItemFinder);
  std::shared_ptr<ItemsViewFactory> views =
      CreateLocalItemsViewFactory(std::move(processors), canceller);
  SessionSides sides;
  sides.read = CreateLocalReadSession(std::move(views), handles);
  // A write session is built in every mode, so an open session has a write side even when it is
  // only read; outside the append modes the factory behind it is the empty one.
  std::shared_ptr<StorageWriterFactory> writers =
      IsAppendMode(session.OpenMode)
          ? CreateComposedStorageWriterFactory(session.Writers, session.Properties, resolver)
          : CreateEmptyStorageWriterFactory(resolver);
  sides.write = CreateWriteSessionOverItemWriters(std::move(writers), canceller, resolver, options);
  return sides;
}

void LocalArchiveSessionBridge::Open(const std::u16string& archive_name, std::uint32_t mode,
                                     ArchiveSessionOptions& options) {
  CheckOpenRequest(session_, archive_name, options);
  // The marker travels as a bit inside the mode, so it is added before the mode is passed on. Code
  // that needs the kind of mode asks ModeNumber or IsAppendMode and does not compare the whole
  // value.
  if (options.ModeMarker) mode |= kOpenModeMarkerBit;
  ActiveSession session;
  session.ArchiveSessionId = ChooseSessionId(mode, options);

  const std::u16string options_text = options.Password.HasValue() ? options.Password.Get() : u"";
  const std::shared_ptr<ArchivePlaceAccessStrategy> strategy =
      environment_->GetAccessStrategy(archive_name, options_text, options.Options);
  std::shared_ptr<ArchivePlace> place =
      OpenSessionPlace(*strategy, archive_name, mode, options, canceller_,
                       std::make_shared<SliceDeleter>(weak_from_this()));
  // Stays null when the bridge was given no raw access, and OpenStorages then leaves the storages
  // without an updater.
  std::shared_ptr<Backup::BottleneckUpdater> bottleneck;
  if (raw_access_ != nullptr) bottleneck = raw_access_->GetBackupApi();
  std::vector<StorageCandidate> candidates =
      OpenStorages(*strategy->GetStorageFactory(), place, archive_name, mode, options,
                   session.ArchiveSessionId, bottleneck);
  // Must be set before the two steps below, which read it from the record: one to choose the chain
  // number, the other to choose the writer factory.
  session.OpenMode = mode;
  session.Place = std::move(place);
  CoordinateStorages(std::move(candidates), session);
  SessionSides sides = BuildSessionSides(session, canceller_, handles_, options);

  // The raw pointer is taken before the owner is moved, since the move leaves the source null.
  read_ = sides.read.get();
  read_owner_ = std::move(sides.read);
  write_ = sides.write.get();
  write_owner_ = std::move(sides.write);
  // All building is done by now. Moving the record in under the lock opens the session and lets
  // Cancel see the readers as a full set.
  std::lock_guard<std::mutex> lock(readers_mutex_);
  session_ = std::move(session);
}

void LocalArchiveSessionBridge::Close(bool commit) {
  // Closing a bridge that is not open does nothing.
  if (!IsOpen(session_)) return;
  ActiveSession session;
  {
    // Cancel thus sees either all the readers or none. With the record reset, the bridge counts as
    // closed even if a later step throws.
    std::lock_guard<std::mutex> lock(readers_mutex_);
    session = std::move(session_);
    session_ = ActiveSession();
  }
  std::shared_ptr<ReadSession> read = std::move(read_owner_);
  std::shared_ptr<WriteSession> write = std::move(write_owner_);
  read_ = nullptr;
  write_ = nullptr;
  // The finder caches readers that hold the resolver; empty it on every way out.
  struct FinderClearer {
    // A pointer of its own, because the record is moved into a commit strategy or reset before
    // this destructor runs.
    std::shared_ptr<ItemByUidFinder> finder;
    ~FinderClearer() {
      if (finder != nullptr) finder->ClearItemReaderCache();
    }
  } clearer{session.ItemFinder};

  // An exception from either side's Close leaves the method before a commit procedure is reached.
  // Without a commit the sides are only released.
  if (commit) {
    read->Close();
    write->Close();
  }
  write.reset();
  read.reset();
  // Done here as well as in the destructor, so that on the normal path the cached readers are gone
  // before the commit or the closing of the place, not after it.
  clearer.finder->ClearItemReaderCache();

  const std::uint32_t mode = ModeNumber(session.OpenMode);
  // Mode 0 has nothing to commit, so it goes on to close the place even when a commit is asked
  // for.
  if (commit && mode != 0) {
    if (IsAppendMode(mode)) {
      // The strategy takes over the whole record, place included, which is why this path returns
      // before the lines that close the place.
      BaseCommitStrategy strategy(std::move(session));
      RunCommitProcedure(strategy);
    } else if (mode == 2) {
      DeleteCommitStrategy strategy(std::move(session));
      RunCommitProcedure(strategy);
    }
    return;
  }
  // The place is kept back while the rest of the record is dropped, so the session's readers and
  // writers are let go before it closes.
  std::shared_ptr<ArchivePlace> place = std::move(session.Place);
  session = ActiveSession();
  place->Close();
}

#undef BRIDGE_SITE

}  // namespace

std::shared_ptr<ArchiveSessionBridge> CreateLocalArchiveSessionBridge(
    std::shared_ptr<ArchivePlaceAccessEnvironment> environment,
    std::shared_ptr<RawArchiveAccessEnvironment> raw_access) {
  // make_shared ties the bridge to its owner from the start, as Open needs for the weak pointer it
  // hands out.
  return std::make_shared<LocalArchiveSessionBridge>(std::move(environment), std::move(raw_access));
}

}  // namespace AppBackup
