/*
 * Measures how far apart two marks lie in the unit stream, narrows that to the 32 bits of a part
 * record, and groups links by policy. GetPartSize builds on GetMarkDistance, whose all-ones answer
 * for a reversed pair is too big for 32 bits and so ends as a corruption error. The collector
 * keeps its links in a map sorted by policy and derives from it, on demand, the vector that gives
 * policies an index.
 */
#include "plugin/archive/internal/model/item_support.h"

#include "plugin/archive/block/archive_errors.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/safe_assert.h"

namespace ArchiveApi {
namespace {

constexpr uint64_t kSiteConstant = 0x5D21B8E04C7A9F13;

class LinkCollectorImpl : public LinkCollector {
 public:
  void AddLink(uint16_t policy, uint64_t item_id, uint64_t linked_item_id) override {
    // The first link of a policy creates its entry, so no policy is listed with an empty
    // collection.
    links_[policy].push_back({linked_item_id, item_id});
  }
  uint32_t GetLinkPolicyCount() override { return static_cast<uint32_t>(Policies().size()); }
  uint16_t GetLinkPolicy(uint32_t index) override {
    // The call to Policies() also refreshes policies_, which the next line reads directly.
    if (index >= Policies().size()) throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
    return policies_[index];
  }
  const std::vector<CollectedLink>& GetLinkCollection(uint16_t policy) override {
    const auto found = links_.find(policy);
    if (found == links_.end()) throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
    return found->second;
  }

 private:
  // Policies are never removed, so a list as long as the map lists its keys.
  const std::vector<uint16_t>& Policies() {
    if (policies_.size() != links_.size()) {
      policies_.clear();
      for (const auto& entry : links_) policies_.push_back(entry.first);
    }
    return policies_;
  }

  std::map<uint16_t, std::vector<CollectedLink>> links_;
  std::vector<uint16_t> policies_;
};

}  // namespace

uint32_t EmulateEndMark::GetUnitSize() {
  throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
}

uint32_t EmulateEndMark::GetOffsetInUnit() {
  throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
}

uint64_t GetMarkDistance(Mark* begin, Mark* end) {
  if (begin == nullptr || end == nullptr) {
    SafeAssertFailed("begin && end", __FILE__, __LINE__);
    throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
  }
  const uint64_t offset = begin->GetUnitOffset();
  uint64_t last = end->GetUnitOffset();
  // Two marks in one unit measure the whole unit: begin and end at 1000 with a unit size of 300
  // give last = 1300 and a distance of 300. The begin mark must know its unit size here, which an
  // EmulateEndMark does not.
  if (last == offset) {
    last = offset + begin->GetUnitSize();
    TARVO_SAFE_ASSERT(offset != last);
  }
  if (last < offset) {
    SafeAssertFailed("offsetLastUnit >= offset", __FILE__, __LINE__);
    return ~uint64_t{0};
  }
  return last - offset;
}

uint32_t GetPartSize(const NonresidentPart& part) {
  const uint64_t distance = GetMarkDistance(part.begin.get(), part.end.get());
  if (distance > UINT32_MAX) throw MakeStreamCorruptedError(TARVO_ERROR_SITE(kSiteConstant));
  return static_cast<uint32_t>(distance);
}

NonresidentPart MakeOpenNonresidentPart(std::unique_ptr<Mark> begin, uint32_t size) {
  return NonresidentPart{std::shared_ptr<Mark>(std::move(begin)), nullptr, size};
}

std::unique_ptr<LinkCollector> CreateLinkCollector() {
  return std::make_unique<LinkCollectorImpl>();
}

}  // namespace ArchiveApi
