/*
 * Deletes whole backups, named by their backup times, from the storages of an open session. A time
 * range or a list of backup ids is turned into item queries, `CollectBackupTimes` reduces the
 * items found to a set of times, and `DeleteItems` does the rest. It gathers the session ids, asks
 * the readers whether a chain would be split, and only then removes chains through the writers and
 * sessions through the accessor. That order matters: the ids come from items of the backups about
 * to go, and a refusal must precede the first removal.
 */
#include "plugin/bridge/backup_deletion.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/items/backups_accessor.h"
#include "plugin/items/item_properties.h"
#include "plugin/items/item_reader.h"
#include "plugin/items/session_queries.h"
#include "plugin/places/archive_place.h"
#include "plugin/protocol/simple_items_reader.h"
#include "plugin/values/item_query.h"
#include "plugin/values/predicate_factory.h"
#include "plugin/values/predicate_node.h"
#include "plugin/values/property_value_conversions.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0x5E02B7C4A91F3D68;
constexpr std::uint32_t kLoaderFrame = 1;
constexpr std::uint32_t kSessionInfoRank = 0x102;

// Gives `std::set` an order over the raw bytes of a guid; it serves to drop duplicates and has no
// further meaning.
struct GuidLess {
  bool operator()(const Common::Guid& a, const Common::Guid& b) const {
    return std::memcmp(&a, &b, sizeof(Common::Guid)) < 0;
  }
};

std::unique_ptr<ItemsReader> ReadSelection(const std::shared_ptr<ItemStorageBridge>& bridge,
                                           ItemSelection& selection) {
  // Changes the caller's selection in place before it is read.
  SetQueryReadScope(selection, false);
  return CreateSimpleItemsReader(bridge, selection, kLoaderFrame);
}

VersionSet CollectBackupTimes(const std::shared_ptr<ItemStorageBridge>& bridge,
                              ItemSelection& selection) {
  VersionSet times;
  // Without queries the answer is empty and nothing is read, so an empty list of backup ids
  // deletes nothing.
  if (selection.Queries.empty()) return times;
  for (auto items = ReadSelection(bridge, selection); items->IsValid(); items->MoveNext()) {
    // Several items of one backup carry the same time, and the set keeps it once.
    times.insert(static_cast<std::uint64_t>(items->GetUid().backup_time));
  }
  return times;
}

std::vector<Common::Guid> CollectSessionIds(const std::shared_ptr<ItemStorageBridge>& bridge,
                                            const VersionSet& backup_times) {
  std::set<Common::Guid, GuidLess> ids;
  ItemSelection selection;
  // One query per backup time. `DeleteItems` returns early on an empty set, so the selection read
  // below has at least one query.
  for (const std::uint64_t time : backup_times) {
    selection.Queries.push_back(SelectSessionsByBackupTime(time));
  }
  Core::Optional<bool> info_rank;
  for (auto items = ReadSelection(bridge, selection); items->IsValid(); items->MoveNext()) {
    const std::unique_ptr<DataReader> reader = items->CreateDataReader();
    // Asked of the first item only; the answer is reused for the others of this read.
    if (info_rank.IsEmpty()) info_rank = reader->HasAttributes(kSessionInfoRank);
    PropertyMapHolder properties;
    reader->ReadProperties(info_rank.Get() ? kSessionInfoRank : 0, properties);
    // An item without properties, or without a session id among them, is skipped and does not fail
    // the deletion.
    if (properties == nullptr) continue;
    const auto it = properties->find(kSessionIdProperty);
    if (it == properties->end()) continue;
    Common::Guid id;
    ExtractPropertyValue(it->second, id);
    ids.insert(id);
  }
  return {ids.begin(), ids.end()};
}

}  // namespace

void MergeVersionMaps(ChainMap& target, const ChainMap& source) {
  // Versions of a chain known to both maps are united: 1:{10} and 1:{10,11} become 1:{10,11}.
  for (const auto& [chain, versions] : source)
    target[chain].insert(versions.begin(), versions.end());
}

VersionSet CollectMappedVersions(const ChainMap& chains) {
  VersionSet versions;
  for (const auto& [chain, chain_versions] : chains) {
    versions.insert(chain_versions.begin(), chain_versions.end());
  }
  return versions;
}

void ResolveDeletableChains(const std::vector<std::shared_ptr<ItemStorageReader>>& readers,
                            const VersionSet& versions, ChainMap& out, bool& dependent) {
  out.clear();
  for (const auto& reader : readers) MergeVersionMaps(out, reader->GetChainsOfVersions(versions));
  // Holds only versions that some storage maps to a chain. A requested 99 that no storage knows is
  // missing here and in the result alike, so it does not make the request dependent.
  const VersionSet before = CollectMappedVersions(out);
  // Each reader narrows what the one before it left, so a chain stays only if no reader drops it.
  // If one storage has 1:{10} and another 1:{10,11}, a request for 10 loses chain 1 and sets
  // `dependent`.
  for (const auto& reader : readers) out = reader->GetVersionsOfChains(out);
  dependent = CollectMappedVersions(out) != before;
}

VersionSet CollectDeletableVersions(const std::vector<std::shared_ptr<ItemStorageReader>>& readers,
                                    const VersionSet& versions) {
  ChainMap chains;
  bool dependent = false;
  ResolveDeletableChains(readers, versions, chains, dependent);
  return CollectMappedVersions(chains);
}

void DeleteItems(const ActiveSession& session, const std::shared_ptr<ItemStorageBridge>& bridge,
                 const VersionSet& backup_times) {
  if (backup_times.empty()) return;
  const std::shared_ptr<BackupsAccessor> accessor = session.Place->GetBackupsAccessor();
  std::vector<Common::Guid> session_ids;
  // Read before any removal, while the session items that hold the ids still exist. Without an
  // accessor the ids have no use and are not read.
  if (accessor != nullptr) session_ids = CollectSessionIds(bridge, backup_times);

  std::vector<std::shared_ptr<ItemStorageReader>> readers;
  for (const auto& [name, reader] : session.Readers) readers.push_back(reader);
  ChainMap chains;
  bool dependent = false;
  ResolveDeletableChains(readers, backup_times, chains, dependent);
  // Drops only the local references; `session.Readers` keeps its own.
  readers.clear();
  if (dependent) {
    throw InitErrorWithMessage(TARVO_ERROR_SITE_AT(kSiteConstant, "DeleteItems", 0),
                               kDependentBackupsErrorCode, GetMessageText(kMsgDependentBackups));
  }
  // Writers get the resolved chains, not the requested times, so a time that no storage maps is
  // passed over silently.
  for (const auto& [name, writer] : session.Writers) {
    writer->RemoveItems(chains, session.PropertyEncoder);
  }
  // Comes last, so when a writer throws, no session has been deleted through the accessor.
  if (accessor != nullptr) accessor->DeleteSessions(session_ids);
}

void DeleteRootsByBackupTime(const ActiveSession& session,
                             const std::shared_ptr<ItemStorageBridge>& bridge, std::uint64_t low,
                             std::uint64_t high) {
  // The range predicate of an empty range is no predicate at all, which would select everything.
  if (low > high) return;
  ItemSelection selection;
  ItemQuery query;
  // Items without "BackupTime" (the root, the items below session items) are simply not chosen:
  // a comparison would raise on them.
  query.Where =
      CreateAndPredicate(std::make_shared<AttributeExistsPredicateNode>(kBackupTimeProperty),
                         CreateAttributeInRangePredicate(kBackupTimeProperty, low, high));
  selection.Queries.push_back(std::move(query));
  DeleteItems(session, bridge, CollectBackupTimes(bridge, selection));
}

void DeleteSlicesByBackupId(const ActiveSession& session,
                            const std::shared_ptr<ItemStorageBridge>& bridge,
                            const std::vector<Common::Guid>& backup_ids) {
  ItemSelection selection;
  // An id that matches no session item adds no time and raises no error; if none match,
  // `DeleteItems` gets an empty set and returns at once.
  for (const Common::Guid& id : backup_ids) {
    selection.Queries.push_back(SelectSessionByBackupId(PropertyValue(id)));
  }
  DeleteItems(session, bridge, CollectBackupTimes(bridge, selection));
}

}  // namespace AppBackup
