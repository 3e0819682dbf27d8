/*
 * Loads the metadata stream of an archive into a list of sessions and folds that list into one
 * total session. The loader adds sessions until the stream yields none and collects their links on
 * the way; if the last one is unfinished or broken, it gets its last item id only then. The merge
 * comes afterwards and takes the oldest session first, because newer values overwrite older ones
 * in the total.
 */
#include "plugin/archive/internal/read/session_list.h"

#include <algorithm>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/foundation/system/little_endian.h"

namespace ArchiveApi {
namespace {

constexpr uint64_t kSiteConstant = 0x7B05E2C94A1D6F38;
constexpr uint16_t kParentLinkKind = 1;

// The largest item id the newest, unfinished session reached, and no lower than the one before.
void FixLastItemId(InputSessionList& list, const SessionItemWalk& walk) {
  auto& sessions = list.sessions();
  InputSession& newest = *sessions.back();
  // Last ids do not fall from one session to the next, so the previous session's id is the floor;
  // a lone session starts from 0.
  uint64_t last = sessions.size() > 1 ? sessions[sessions.size() - 2]->GetLastItemId() : 0;
  if (walk) {
    // Without a walk or an enumerator the loop starts at its end value, and the floor stands.
    std::unique_ptr<ItemIdEnumerator> items = walk(newest);
    for (uint64_t id = items ? items->NextId() : kItemIdMax; id != kItemIdMax;
         id = items->NextId()) {
      last = std::max(last, id);
    }
  }
  // kItemIdMax marks an id not known yet and passes; a recorded id above the one reached breaks
  // the invariant.
  if (newest.GetLastItemId() != kItemIdMax && newest.GetLastItemId() > last) {
    SafeAssertFailed("LastItemId == ITEM_ID_MAX || LastItemId <= lastItemId", __FILE__, __LINE__);
  }
  newest.SetLastItemId(last);
}

}  // namespace

// Appends to `links` without clearing it, so calls for several sessions add up. Each pair holds
// two little-endian 64-bit ids, the item and then its linked item.
void CollectSessionLinks(InputSession& session, uint16_t kind, std::vector<LinkRecord>& links) {
  auto handlers = session.linkage().find(kind);
  if (handlers == session.linkage().end()) return;
  for (const auto& handler : handlers->second) {
    const LinkageHandler::Area& pairs = handler->pairs();
    if (!pairs) continue;
    const uint32_t count = pairs->CountOf(kLinkedItemsBytes);
    std::vector<uint8_t> bytes(size_t{count} * kLinkedItemsBytes);
    pairs->ReadAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
    for (uint32_t i = 0; i < count; ++i) {
      const uint64_t item = GetLittleEndian<uint64_t>(&bytes[size_t{i} * kLinkedItemsBytes]);
      const uint64_t linked = GetLittleEndian<uint64_t>(&bytes[size_t{i} * kLinkedItemsBytes + 8]);
      links.push_back({item, linked, handler->FindItemPosition(linked)});
    }
  }
}

SessionLoad PreloadSessions(InputSessionList& list, std::vector<LinkRecord>& links,
                            const SessionItemWalk& walk) {
  SequenceInputStream stream(list.manager(), std::make_unique<MetadataStreamProducer>(
                                                 list.manager(), list.end(), list.tail_state()));
  return PreloadSessions(list, stream, links, walk);
}

SessionLoad PreloadSessions(InputSessionList& list, SequenceInputStream& stream,
                            std::vector<LinkRecord>& links, const SessionItemWalk& walk) {
  auto& sessions = list.sessions();
  SessionLoad result = SessionLoad::kNoSession;
  while (true) {
    auto session = std::make_unique<InputSession>();
    // The sessions share the list's one pin budget, so what early ones pin leaves less for later
    // ones.
    const SessionLoad load = LoadSession(*session, stream, &list.pin_budget());
    if (load == SessionLoad::kSkipped) continue;
    if (load == SessionLoad::kUnsupported) {
      throw MakeUnsupportedVersionError(TARVO_ERROR_SITE(kSiteConstant));
    }
    if (load == SessionLoad::kNoSession && !sessions.empty()) {
      // Header-free records after the last session belong to it.
      InputSession& newest = *sessions.back();
      newest.CopyDataSizesFrom(*session);
      // A completion mark found here covers every strategy of the newest session: with 3
      // strategies the count becomes 3, whatever number the loose record gave.
      if (session->completed_invalidations() != -1) {
        newest.SetCompletedInvalidations(static_cast<int32_t>(newest.strategies().size()));
      }
      if (result != SessionLoad::kUnfinished && result != SessionLoad::kBroken) return result;
      FixLastItemId(list, walk);
      // The links of a broken session were held back when it was added, so they are collected now.
      if (result == SessionLoad::kBroken) CollectSessionLinks(newest, kParentLinkKind, links);
      return result;
    }
    if (result == SessionLoad::kBroken) {
      throw MakeStreamCorruptedError(TARVO_ERROR_SITE(kSiteConstant));
    }
    sessions.push_back(std::move(session));
    if (load != SessionLoad::kBroken) CollectSessionLinks(*sessions.back(), kParentLinkKind, links);
    result = load;
    // Reached only when the list was empty before: a stream without sessions still leaves one
    // session in it.
    if (load == SessionLoad::kNoSession) return result;
  }
}

void MergeSessionInto(InputSession& total, InputSession& session) {
  for (const auto& [kind, handlers] : session.linkage_) {
    auto& here = total.linkage_[kind];
    for (const auto& handler : handlers) here.push_back(handler->Copy());
  }
  // Must run before the strategies below are appended, as the session counts from its own first
  // one. With 3 already in the total and 2 completed here, the result is 5.
  if (session.completed_ != -1) {
    total.completed_ = static_cast<int32_t>(total.strategies_.size()) + session.completed_;
  }
  total.strategies_.insert(total.strategies_.end(), session.strategies_.begin(),
                           session.strategies_.end());
  total.item_tree_.MergeSessionItemTree(session.item_tree_);
  for (const auto& [item, counts] : session.attribute_counts_) {
    auto& here = total.attribute_counts_[item];
    for (const auto& [index, count] : counts) {
      // The lowest count wins: 5 from an older session and 3 from this one leave 3.
      auto [slot, inserted] = here.try_emplace(index, count);
      if (!inserted) slot->second = std::min(slot->second, count);
    }
  }
  // Keyed by last item id, which is how an item finds its session; a repeated id keeps the first
  // entry.
  total.session_sizes_.try_emplace(
      session.last_item_id_,
      std::pair{session.data_sizes_.HasSizesByType() ? session.data_sizes_.SizeByType(0) : 0,
                session.high_water_mark_});
  CopyUnitInfoMap(session.unit_info_, total.unit_info_);
  if (!total.attribute_counts_.empty()) {
    InvalidateItemsSupp& support = total.GetInvalidateSupp();
    std::erase_if(total.attribute_counts_,
                  [&](const auto& entry) { return support.IsItemInvalidated(entry.first) != 0; });
  }
  session.properties_->CopyTo(*total.properties_);
  total.CopyDataSizesFrom(session);
  if (session.high_water_mark_ != kUnknownHighWaterMark) {
    total.high_water_mark_ = session.high_water_mark_;
  }
  total.info_ = session.info_;
  // 0 means no format yet; after that the lowest nonzero format wins.
  if (total.header_.format_number == 0) {
    total.header_.format_number = session.header_.format_number;
  } else if (session.header_.format_number != 0) {
    total.header_.format_number =
        std::min(total.header_.format_number, session.header_.format_number);
  }
  total.last_item_id_ = session.last_item_id_;
}

std::unique_ptr<InputSession> GetTotalSession(InputSessionList& list) {
  if (list.sessions().empty()) throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
  auto total = std::make_unique<InputSession>();
  for (const auto& session : list.sessions()) MergeSessionInto(*total, *session);
  return total;
}

}  // namespace ArchiveApi
