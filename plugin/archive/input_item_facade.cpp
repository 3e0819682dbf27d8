/*
 * Presents an item read from an archive through the public item interface: lookups and walks go to
 * the input item or its archive and come back wrapped in new faces, while calls that would add
 * items or change attributes throw. Attribute reading splits by kind: resident values come from a
 * record enumerator, nonresident data from a stream opened on first use and dropped on a move. An
 * enumerator must stand on an attribute before its data can be used. Nonresident streams are
 * opened and repositioned under the archive's recursive mutex.
 */
#include "plugin/archive/input_item_facade.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/block/hash_data.h"
#include "plugin/archive/internal/facade/resident_attribute_enumerator.h"
#include "plugin/archive/internal/read/ri_files_input_archive.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/foundation/system/little_endian.h"
#include "plugin/foundation/text/md5.h"

namespace ArchiveApi {
namespace {

constexpr uint64_t kSiteConstant = 0x91C4E07A2B5D6F38;
constexpr uint16_t kPrototypeLinkKind = 2;

// Items read back keep asking for a position before an empty hash-block list.
class ResidentEnumerator : public ResidentRecordEnumerator<std::shared_ptr<InputItemImpl>> {
 public:
  using ResidentRecordEnumerator::ResidentRecordEnumerator;
  void GetHashBlocks(std::vector<BlockLocation>&) override { RequirePosition("GetHashBlocks"); }
};

class NonresidentEnumerator : public PositionedAttributeEnumerator {
 public:
  explicit NonresidentEnumerator(std::shared_ptr<InputItemImpl> item)
      : item_(std::move(item)), mutex_(*item_->GetArchive().GetMutex()) {}

  // Moving resets the stream through OnMove, so the whole step is taken under the archive's mutex,
  // as opening and seeking are.
  bool MoveNext() override {
    std::lock_guard lock(mutex_);
    return PositionedAttributeEnumerator::MoveNext();
  }
  uint32_t GetId() override {
    RequirePosition("GetId");
    return Current().id;
  }
  uint32_t GetKind() override { return 1; }
  // The size is the sum over the attribute's parts: parts of 262144 and 37856 bytes give 300000,
  // and an attribute without parts gives 0. No stream is opened for it.
  uint64_t Size() override {
    RequirePosition("Size");
    uint64_t size = 0;
    for (const NonresidentPart& part : Current().parts) size += part.data_size;
    return size;
  }
  uint32_t Read(void* buffer, uint32_t count) override {
    RequirePosition("Read");
    return Stream().Read(buffer, count);
  }
  uint64_t Skip(uint64_t count) override {
    RequirePosition("Skip");
    // Stream() may take this mutex again to open the stream, which works only because the mutex is
    // recursive.
    std::lock_guard lock(mutex_);
    return Stream().Skip(count);
  }
  uint64_t SetStreamToKeyPoint(uint64_t offset) override {
    RequirePosition("SetStreamToKeyPoint");
    std::lock_guard lock(mutex_);
    NonresidentInputStream& stream = Stream();
    const auto& key_points = Current().key_points;
    // upper_bound finds the first key point past the offset, so the one before it is the nearest
    // at or before it. With key points at 100 and 200, offset 150 goes to 100 and returns 100,
    // while offset 50 has none before it and rewinds to 0. Offset 0 rewinds without using a key
    // point. The caller must go on from the returned position, not from the one it asked for.
    const auto after = key_points.upper_bound(offset);
    if (offset != 0 && after != key_points.begin()) {
      const auto& [at, mark] = *std::prev(after);
      stream.SetToKeyPoint(*mark, at);
      return at;
    }
    stream.Rewind();
    return 0;
  }
  // Gives one entry per part, in part order: where the part begins, with the size of the unit it
  // begins in rather than the part's own size.
  void GetDataBlocks(std::vector<BlockLocation>& blocks) override {
    RequirePosition("GetDataBlocks");
    blocks.clear();
    for (const NonresidentPart& part : Current().parts) {
      blocks.push_back(
          {part.begin->GetUnitOffset(), part.begin->GetOffsetInUnit(), part.begin->GetUnitSize()});
    }
  }
  void GetHashBlocks(std::vector<BlockLocation>& blocks) override {
    RequirePosition("GetHashBlocks");
    blocks.clear();
    uint64_t position = 0;
    uint32_t size = 0;
    // The list stays empty when the item has no stored hash location; otherwise it holds a single
    // entry for the item's hash data.
    if (item_->GetNonresidentHashLocation(position, size)) blocks.push_back({position, 0, size});
  }
  uint32_t GetCheckDataSize(uint64_t offset) override {
    RequirePosition("GetCheckDataSize");
    const HashDataInfo* hash = Hash();
    if (hash == nullptr) return 0;
    const HashBlock block = FindHashBlockByPosition(*hash, offset);
    // With blocks of 65536 bytes, offset 65536 gives the size of the second block, and offset
    // 70000 gives 70000 - 65536 = 4464.
    return offset == block.start ? block.size : static_cast<uint32_t>(offset - block.start);
  }
  uint32_t Check(uint64_t offset, const void* buffer, uint32_t length) override {
    RequirePosition("Check");
    const HashDataInfo* hash = Hash();
    if (hash == nullptr) return 0;
    const HashBlock block = FindHashBlockByPosition(*hash, offset);
    // Digests cover whole blocks from their first byte, so data that starts inside a block, or
    // behind the last digested one, cannot be checked and counts as 0 verified bytes.
    if (offset != block.start || length == 0 || block.index >= hash->GetCount()) return 0;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    uint32_t verified = 0;
    for (uint32_t index = block.index; index < hash->GetCount() && verified < length; ++index) {
      // A buffer that ends inside a block leaves a short last piece, whose digest does not match
      // the one stored for the whole block. With blocks of 65536 bytes and a length of 100000, the
      // first block matches, the remaining 34464 bytes do not, and the result is 65536.
      const uint32_t take = std::min(hash->GetSize(index), length - verified);
      Md5Context context;
      Md5Init(context);
      Md5Update(context, bytes + verified, take);
      uint8_t digest[kMd5DigestBytes];
      Md5Final(digest, context);
      // Stops at the first mismatch, so the count covers an unbroken run of good blocks from the
      // start of the buffer; later blocks are not looked at.
      if (!hash->IsDigestCorrect(index, digest)) break;
      verified += take;
    }
    return verified;
  }

 private:
  size_t Count() override { return item_->GetNonresidentAttributes().size(); }
  void OnMove() override { stream_.reset(); }
  const NonresidentAttribute& Current() { return item_->GetNonresidentAttributes().at(index_); }
  // Opens the stream for the current index on first use and keeps it, so successive reads continue
  // where the last one ended.
  NonresidentInputStream& Stream() {
    if (!stream_) {
      std::lock_guard lock(mutex_);
      stream_ = item_->GetNonresidentStream(index_);
    }
    return *stream_;
  }
  // Null when the item's hashes are unavailable; the callers then report 0 instead of failing.
  const HashDataInfo* Hash() {
    if (!item_->IsHashAvailable()) return nullptr;
    return item_->FindAttributeHash(Current().id);
  }

  // Must stay declared before mutex_, whose initializer reaches the archive through item_.
  // stream_, declared last, is destroyed before the item it came from.
  std::shared_ptr<InputItemImpl> item_;
  std::recursive_mutex& mutex_;
  std::unique_ptr<NonresidentInputStream> stream_;
};

// The public face's walk: the resident values, then the nonresident data.
class AllAttributes : public AttributeEnumerator {
 public:
  explicit AllAttributes(const std::shared_ptr<InputItemImpl>& item)
      : resident_(CreateInputAttributeEnumerator(item, 0)),
        nonresident_(CreateInputAttributeEnumerator(item, 1)) {}
  // The resident enumerator is dropped once it runs out, so later calls go straight to the
  // nonresident one and do not ask it again.
  bool Next(uint32_t& id, uint32_t& kind) override {
    if (resident_ && resident_->Next(id, kind)) return true;
    resident_.reset();
    return nonresident_->Next(id, kind);
  }

 private:
  std::unique_ptr<InputAttributeEnumerator> resident_;
  std::unique_ptr<InputAttributeEnumerator> nonresident_;
};

class ChildEnumerator : public ItemEnumerator {
 public:
  ChildEnumerator(std::shared_ptr<InputItemImpl> item, bool skip_invalidated)
      : item_(std::move(item)), skip_invalidated_(skip_invalidated) {
    // Uses the member, since the parameter has been moved from by now.
    item_->ResetChildPosition(position_);
  }
  std::unique_ptr<Item> Next() override {
    while (item_->MoveNextChild(position_)) {
      // Tested before LoadChild, so a skipped child is not loaded. The position has already moved
      // on, and the loop takes the next one.
      if (skip_invalidated_ && item_->IsChildInvalidated(position_)) continue;
      return MakeInputItemFacade(item_->LoadChild(position_));
    }
    return nullptr;
  }

 private:
  std::shared_ptr<InputItemImpl> item_;
  bool skip_invalidated_;
  ChildPosition position_{};
};

// Over one of the reading archive's link walks: ids come without loading anything; an item is an
// open one when some owner holds it, else opened by id, so the walk never ends early.
class LinkedItemEnumerator : public ItemEnumerator {
 public:
  LinkedItemEnumerator(RiFilesInputArchive& archive, std::unique_ptr<ItemIdEnumerator> ids)
      : archive_(archive), ids_(std::move(ids)) {}
  std::unique_ptr<Item> Next() override {
    const uint64_t id = ids_->NextId();
    if (id == kNoItemId) return nullptr;
    return MakeInputItemFacade(archive_.GetItem(id, kNoItemId, nullptr));
  }

 private:
  RiFilesInputArchive& archive_;
  std::unique_ptr<ItemIdEnumerator> ids_;
};

std::unique_ptr<ItemEnumerator> OverLinkWalk(RiFilesInputArchive& archive,
                                             std::unique_ptr<ItemIdEnumerator> ids) {
  // A missing walk becomes an empty enumerator, so callers can call Next on the result without
  // testing it for null.
  if (!ids) return std::make_unique<EmptyItemEnumerator>();
  return std::make_unique<LinkedItemEnumerator>(archive, std::move(ids));
}

}  // namespace

void RefuseReadOnly(const char* operation) {
  throw MakeInvalidApiUsageError(TARVO_ERROR_SITE_AT(kSiteConstant, operation, 1));
}

// At the end id and kind keep the values the caller passed in.
bool InputAttributeEnumerator::Next(uint32_t& id, uint32_t& kind) {
  if (!MoveNext()) return false;
  id = GetId();
  kind = GetKind();
  return true;
}

std::unique_ptr<InputAttributeEnumerator> CreateInputAttributeEnumerator(
    std::shared_ptr<InputItemImpl> item, uint32_t kind) {
  // Masking the bit out sends both 0 and 0x800000 here, while 1 and 0x800001 go on to the
  // nonresident data.
  if ((kind & ~kDeduplicatedAttributeBit) == 0) {
    return std::make_unique<ResidentEnumerator>(std::move(item));
  }
  if (auto prototype =
          std::static_pointer_cast<InputItemImpl>(item->GetLinkedItem(kPrototypeLinkKind))) {
    // The prototype's data is enumerated in place of the item's own, so nonresident attributes on
    // the item itself would be left out; the assertion reports such an item.
    if (!item->GetNonresidentAttributes().empty()) {
      SafeAssertFailed("Prototype->GetNonresidentAttributeCount() == 0", __FILE__, __LINE__);
    }
    return std::make_unique<NonresidentEnumerator>(std::move(prototype));
  }
  return std::make_unique<NonresidentEnumerator>(std::move(item));
}

// Passing null through lets the lookups below answer "no such item" and the enumerators signal
// their end without a test of their own.
std::unique_ptr<Item> MakeInputItemFacade(std::shared_ptr<InputItemImpl> item) {
  if (!item) return nullptr;
  return std::make_unique<InputItemFacade>(std::move(item));
}

// The refusing methods have no return statement because RefuseReadOnly is declared noreturn; it
// must keep throwing on every path.
std::unique_ptr<Item> InputItemFacade::CreateSubitem() { RefuseReadOnly("CreateSubitem"); }
std::unique_ptr<Item> InputItemFacade::CreateLinkedSubitem(uint64_t, uint16_t) {
  RefuseReadOnly("CreateLinkedSubitem");
}
std::unique_ptr<Item> InputItemFacade::GetLinkedItem(uint16_t policy) {
  // The cast relies on linked items of a read archive being InputItemImpl objects; it is not
  // checked at run time, and a null result stays null.
  return MakeInputItemFacade(std::static_pointer_cast<InputItemImpl>(item_->GetLinkedItem(policy)));
}
std::unique_ptr<Item> InputItemFacade::GetRootLinkedItem() {
  return MakeInputItemFacade(item_->GetRootLinkedItem());
}
std::unique_ptr<Item> InputItemFacade::FindSubitem(uint64_t id) {
  return MakeInputItemFacade(item_->FindSubitem(id));
}
std::unique_ptr<ItemEnumerator> InputItemFacade::EnumLinkedFromItems(uint16_t policy,
                                                                     bool skip_invalidated) {
  RiFilesInputArchive& archive = item_->GetArchive();
  return OverLinkWalk(archive,
                      archive.EnumLinkedFromItems(item_->GetId(), policy, skip_invalidated));
}
std::unique_ptr<ItemEnumerator> InputItemFacade::EnumLinkedToItems(uint16_t policy,
                                                                   bool skip_invalidated) {
  RiFilesInputArchive& archive = item_->GetArchive();
  return OverLinkWalk(archive, archive.EnumLinkedToItems(item_->GetId(), policy, skip_invalidated));
}
void InputItemFacade::WriteAttribute(uint32_t, uint32_t, const void*, uint32_t) {
  RefuseReadOnly("WriteAttribute");
}
void InputItemFacade::DeriveNonresidentAttributes(Item&) {
  RefuseReadOnly("DeriveNonresidentAttributes");
}
void InputItemFacade::ResetAttribute(uint32_t, uint32_t) { RefuseReadOnly("ResetAttribute"); }
void InputItemFacade::AppendAttribute(uint32_t, uint32_t) { RefuseReadOnly("AppendAttribute"); }
uint64_t InputItemFacade::SetKeyPoint(uint64_t) { RefuseReadOnly("SetKeyPoint"); }

std::unique_ptr<ItemEnumerator> InputItemFacade::EnumSubitems() {
  return std::make_unique<ChildEnumerator>(item_, true);
}
std::unique_ptr<ItemEnumerator> InputItemFacade::EnumAllSubitems() {
  return std::make_unique<ChildEnumerator>(item_, false);
}
std::unique_ptr<AttributeEnumerator> InputItemFacade::EnumAttributes() {
  // Both enumerators are built here, so a prototype link is resolved now and not when the walk
  // reaches the nonresident data.
  return std::make_unique<AllAttributes>(item_);
}

}  // namespace ArchiveApi
