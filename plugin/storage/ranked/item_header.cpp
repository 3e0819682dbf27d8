/*
 * Turns an item gathered in memory into rows spread over several rank databases. A session header
 * is the root and hands its databases, encoding context and placement on to the children made from
 * it. `Write` inserts the item row first, because its id goes into the rows that follow, and sets
 * `written` in the shared placement last. That flag decides which side links a parent and a child:
 * `WriteChildren` takes the children already written, `LinkToWrittenParent` covers a parent
 * written earlier. After `ReleaseContent` the placement still answers for rank, id and written
 * state.
 */
#include "plugin/storage/ranked/item_header.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/storage/ranked/internal/ranked_database_provider.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0x91C3D7E05A2B46F8;

[[noreturn]] void ThrowHeaderError(const Common::LineTag& site, std::uint32_t code,
                                   MessageId message) {
  throw InitErrorWithMessage(site, code, GetMessageText(message));
}

// The mappings hold no state, so every header shares one of each.
RankMapping& RegularMapping() {
  static RegularItemRankMapping mapping;
  return mapping;
}

RankMapping& SessionMapping() {
  static SessionItemRankMapping mapping;
  return mapping;
}

}  // namespace

std::uint32_t RegularItemRankMapping::GetValue(const std::uint32_t& rank) {
  return std::clamp(rank, kFirstRankDatabase, kLastRankDatabase);
}

// There is no lower bound here, so attributes of rank 0 stay in database 0, beside the session
// item itself.
std::uint32_t SessionItemRankMapping::GetValue(const std::uint32_t& rank) {
  return std::min(rank, kLastRankDatabase);
}

ItemHeader::ItemHeader(std::uint32_t rank, RankMapping& rank_mapping,
                       std::shared_ptr<ItemWritingDatabases> databases,
                       std::shared_ptr<EncodingContext> encoding_context,
                       std::uint32_t archive_version, std::uint32_t item_rank, const ItemUid& uid,
                       std::shared_ptr<const Placement> parent)
    : placement_(std::make_shared<Placement>(Placement{rank, 0, false})),
      rank_mapping_(rank_mapping),
      databases_(std::move(databases)),
      encoding_context_(std::move(encoding_context)),
      archive_version_(archive_version),
      parent_(std::move(parent)),
      item_rank_(item_rank),
      uid_(uid) {}

std::shared_ptr<ItemHeader> ItemHeader::CreateSessionItemHeader(
    std::shared_ptr<ItemWritingDatabases> databases,
    std::shared_ptr<EncodingContext> encoding_context, std::uint32_t archive_version,
    std::uint32_t item_rank, const ItemUid& uid) {
  // The constructor is private, so `std::make_shared` cannot reach it.
  return std::shared_ptr<ItemHeader>(
      new ItemHeader(kWriterDatabaseRank, SessionMapping(), std::move(databases),
                     std::move(encoding_context), archive_version, item_rank, uid, nullptr));
}

std::shared_ptr<ItemHeader> ItemHeader::CreateChildHeader(std::uint32_t item_rank,
                                                          const ItemUid& uid) {
  // Children of a session item use the regular mapping too, so none of them lands in database 0.
  // The requested rank is kept for the item row: rank 7 goes to database 3 but is still passed on
  // as 7.
  RankMapping& mapping = RegularMapping();
  const std::uint32_t rank = mapping.GetValue(item_rank);
  // The child copies the encoding context, which `ReleaseContent` resets, so children have to be
  // created before this header is released.
  std::shared_ptr<ItemHeader> child(new ItemHeader(rank, mapping, databases_, encoding_context_,
                                                   archive_version_, item_rank, uid, placement_));
  child_headers_.push_back(child);
  return child;
}

void ItemHeader::WriteProperties(std::uint32_t attribute_rank, PropertyMapHolder properties) {
  // Refused before the lookup below can create an entry, so a rank in `properties_` has a
  // non-empty map and `WriteAttributes` can dereference it.
  if (!properties || properties->empty()) {
    ThrowHeaderError(TARVO_ERROR_SITE(kSiteConstant), kItemPropertiesEmptyErrorCode,
                     kMsgItemPropertiesEmpty);
  }
  PropertyMapHolder& kept = properties_[attribute_rank];
  if (!kept) {
    kept = std::move(properties);
  } else {
    // On a name present in both maps the later value wins: {a=1, b=2} followed by {b=3, c=4} gives
    // {a=1, b=3, c=4}.
    OverrideProperties(*properties, *kept);
  }
}

void ItemHeader::AddChildReference(const ItemUid& uid) { child_references_.push_back(uid); }

void ItemHeader::SetBlob(std::uint8_t tag, const BlobLocation& location) {
  // The flag is tested under the lock that `MarkHandedOver` takes, so a blob is either recorded
  // before the hand-over or refused.
  const std::lock_guard<std::mutex> guard(blobs_lock_);
  if (handed_over_) {
    ThrowHeaderError(TARVO_ERROR_SITE(kSiteConstant), kInvalidObjectErrorCode, kMsgObjectIsInvalid);
  }
  blobs_[tag] = location;
}

void ItemHeader::MarkHandedOver() {
  const std::lock_guard<std::mutex> guard(blobs_lock_);
  handed_over_ = true;
}

void ItemHeader::Close() {
  Write();
  ReleaseContent();
}

void ItemHeader::Write() {
  // This test must come before the name check: `ReleaseContent` empties `uid_`, and a second
  // `Close` would otherwise throw.
  if (placement_->written) return;
  if (uid_.name.empty()) {
    ThrowHeaderError(TARVO_ERROR_SITE(kSiteConstant), kItemUidInvalidErrorCode, kMsgItemUidInvalid);
  }
  const std::shared_ptr<ItemWritingDatabase> own = databases_->GetValue(placement_->rank);
  const std::uint64_t item_id = own->InsertItem(item_rank_, uid_);
  placement_->item_id = item_id;
  {
    const std::lock_guard<std::mutex> guard(blobs_lock_);
    own->InsertBlobs(item_id, blobs_);
  }
  own->InsertChildReferences(item_id, child_references_);
  WriteAttributes(*own, item_id);
  WriteChildren(*own, item_id);
  LinkToWrittenParent(*own, item_id);
  // Set last, so a failure on the way leaves the item unwritten and a parent closed later does not
  // link it.
  placement_->written = true;
}

// The map keeps the attribute ranks ascending and distinct, as their rows need them.
void ItemHeader::WriteAttributes(ItemWritingDatabase& own, std::uint64_t item_id) {
  std::vector<std::uint32_t> attribute_ranks;
  attribute_ranks.reserve(properties_.size());
  for (const auto& [attribute_rank, properties] : properties_) {
    const std::uint32_t database_rank = rank_mapping_.GetValue(attribute_rank);
    // The row names the item by id and database rank together, because ids are given out per
    // database. For an item in database 1, attribute ranks 0, 2 and 5 go to databases 1, 2 and 3.
    databases_->GetValue(database_rank)
        ->InsertAttributes(item_id, placement_->rank, attribute_rank, *properties,
                           *encoding_context_->encoder, archive_version_);
    attribute_ranks.push_back(attribute_rank);
  }
  own.InsertAttributeRanks(item_id, attribute_ranks);
}

// Each child's children row lies in the child's database; the ranks of those databases go into
// this item's childrenRanks. Written children are grouped by rank, keeping their order.
void ItemHeader::WriteChildren(ItemWritingDatabase& own, std::uint64_t item_id) {
  std::vector<std::pair<std::uint32_t, std::uint64_t>> written;
  written.reserve(child_headers_.size());
  for (const std::shared_ptr<ItemHeader>& child : child_headers_) {
    // Unwritten children are skipped; they find this placement marked as written when their own
    // turn comes.
    if (child->IsWritten()) written.emplace_back(child->GetRank(), child->GetItemId());
  }
  std::stable_sort(written.begin(), written.end(),
                   [](const auto& left, const auto& right) { return left.first < right.first; });
  std::vector<std::uint64_t> ids;
  ids.reserve(written.size());
  std::vector<std::uint32_t> ranks;
  // Takes one run of equal ranks per pass. Children (3, 2), (2, 1), (3, 5) as rank and id give ids
  // {1} for database 2, then {2, 5} for database 3.
  for (auto group = written.begin(); group != written.end();) {
    const std::uint32_t rank = group->first;
    ids.clear();
    for (; group != written.end() && group->first == rank; ++group) ids.push_back(group->second);
    databases_->GetValue(rank)->InsertChildren(item_id, placement_->rank, ids);
    ranks.push_back(rank);
  }
  own.InsertChildrenRanks(item_id, ranks);
}

void ItemHeader::LinkToWrittenParent(ItemWritingDatabase& own, std::uint64_t item_id) {
  // An unwritten parent picks this item up in its own `WriteChildren`, so linking here as well
  // would add the pair twice.
  if (!parent_ || !parent_->written) return;
  own.LinkChild(item_id, parent_->item_id, parent_->rank);
  databases_->GetValue(parent_->rank)->AddChildrenRank(parent_->item_id, placement_->rank);
}

void ItemHeader::ReleaseContent() {
  encoding_context_.reset();
  child_headers_.clear();
  item_rank_ = 0;
  uid_ = ItemUid{};
  properties_.clear();
  child_references_.clear();
  const std::lock_guard<std::mutex> guard(blobs_lock_);
  blobs_.clear();
}

}  // namespace AppBackup
