/*
 * Presents items of an archive being written through the public item interface. OutputItemImpl
 * holds a handle on its item and on the parent, and passes changes on to the item; children it
 * creates are wrapped the same way. Sub-items met by enumeration come back as
 * RestrictedOutputItem, which refuses almost everything. Both look up linked items through the
 * same helper, which reads them from the archive being continued.
 */
#include "plugin/archive/internal/facade/output_item_impl.h"

#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/internal/facade/resident_attribute_enumerator.h"
#include "plugin/archive/internal/model/item_support.h"
#include "plugin/archive/internal/read/ri_files_input_archive.h"
#include "plugin/foundation/errors/error_site.h"
#include "plugin/foundation/errors/safe_assert.h"

namespace ArchiveApi {

namespace {

constexpr uint64_t kSiteConstant = 0x2D9B61E4A07C53F1;

// Only reports; the caller goes on and gives an empty answer.
void ReportUnexpectedCall() {
  SafeAssertFailed("!\"Are you sure that mean that?\"", __FILE__, __LINE__);
}

// Linked items are only found among the stored items of the archive being continued: a target
// past its last id is an item of this session (or none at all).
std::unique_ptr<Item> StoredLinkedItem(OutputItem& item, uint16_t policy) {
  const auto found = item.GetLinks().find(policy);
  // Having no link under this policy and having one without a target give the same answer.
  if (found == item.GetLinks().end() || found->second == kNoItemId) return nullptr;
  // The cast gives null when the archive being continued is of another kind, and then there are no
  // stored items to look in.
  auto* input = dynamic_cast<RiFilesInputArchive*>(&item.GetArchive().GetUsedInputArchive());
  // If the last stored id is 5, a link to 3 is loaded, while a link to 7 gives null.
  if (input == nullptr || found->second > input->GetLastItemId()) return nullptr;
  return MakeInputItemFacade(input->GetItem(found->second, kNoItemId, nullptr));
}

// The sub-items created through one item, in creation order. One the archive no longer holds
// (flushed) is reported and passed over.
class SubitemEnumerator : public ItemEnumerator {
 public:
  // Holds its own handle on the item, so the enumeration does not depend on the facade that
  // started it.
  explicit SubitemEnumerator(ItemHandle item) : item_(std::move(item)) {}

  std::unique_ptr<Item> Next() override {
    // The size is read anew at each step, so a child created during the enumeration is still
    // reached.
    while (position_ < item_->Children().size()) {
      // The position moves on before the lookup, so a flushed child is reported once and not met
      // again by the next call.
      const uint64_t id = item_->Children()[position_++];
      if (OutputItem* found = item_->GetArchive().FindItem(id)) {
        // The wrapper is built on the object itself and takes no handle, so it may be used only
        // while the archive still holds that item.
        return std::make_unique<RestrictedOutputItem>(*found);
      }
      SafeAssertFailed("result != 0 && \"Item is flushed\"", __FILE__, __LINE__);
    }
    return nullptr;
  }

 private:
  ItemHandle item_;
  size_t position_ = 0;
};

}  // namespace

OutputItemImpl::OutputItemImpl(ItemHandle item, ItemHandle parent)
    : parent_(std::move(parent)), item_(std::move(item)) {
  // An empty handle is refused here because the other methods use `item_` without a check.
  if (!item_) throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
}

// The new facade gets a share of this item's handle as its parent, which keeps the parent held for
// as long as the child's facade lives.
std::unique_ptr<Item> OutputItemImpl::Wrap(ItemHandle child) {
  return std::make_unique<OutputItemImpl>(std::move(child), item_.Share());
}

std::unique_ptr<Item> OutputItemImpl::CreateSubitem() { return Wrap(item_->CreateSubitem()); }

std::unique_ptr<Item> OutputItemImpl::CreateLinkedSubitem(uint64_t linked_item_id,
                                                          uint16_t policy) {
  // A link to the root is reported, but the call goes on and creates the item.
  if (linked_item_id == kItemIdRoot) {
    SafeAssertFailed("linkTo != ITEM_ID_ROOT", __FILE__, __LINE__);
  }
  return Wrap(item_->CreateLinkedSubitem(linked_item_id, policy));
}

std::unique_ptr<Item> OutputItemImpl::GetLinkedItem(uint16_t policy) {
  return StoredLinkedItem(*item_, policy);
}

std::unique_ptr<Item> OutputItemImpl::GetRootLinkedItem() {
  ReportUnexpectedCall();
  return nullptr;
}

std::unique_ptr<Item> OutputItemImpl::FindSubitem(uint64_t) {
  ReportUnexpectedCall();
  return nullptr;
}

std::unique_ptr<ItemEnumerator> OutputItemImpl::EnumLinkedFromItems(uint16_t, bool) {
  RefuseReadOnly("EnumLinkedFromItems");
}
std::unique_ptr<ItemEnumerator> OutputItemImpl::EnumLinkedToItems(uint16_t, bool) {
  RefuseReadOnly("EnumLinkedToItems");
}

// The resident flag of `kind` is merged into the attribute number, and what is left of `kind`
// selects the path: 0 writes resident data, anything else goes the nonresident way.
void OutputItemImpl::WriteAttribute(uint32_t id, uint32_t kind, const void* data, uint32_t length) {
  const uint32_t attribute = MergeResidentFlag(kind, id);
  if (StripResidentFlag(kind) != 0) {
    item_->WriteNonResidentAttribute(attribute, data, length);
  } else {
    item_->WriteResidentAttribute(attribute, data, length);
  }
}

void OutputItemImpl::DeriveNonresidentAttributes(Item& source) {
  // Only the id of `source` is passed on, so the item looks the source up by itself.
  item_->DeriveNonresidentAttributes(source.GetId());
}

void OutputItemImpl::ResetAttribute(uint32_t id, uint32_t kind) {
  // Merges the flag as WriteAttribute does, so the same id and kind address the same attribute in
  // both.
  item_->ResetAttribute(MergeResidentFlag(kind, id), StripResidentFlag(kind));
}

void OutputItemImpl::AppendAttribute(uint32_t id, uint32_t kind) {
  item_->AppendAttribute(MergeResidentFlag(kind, id), StripResidentFlag(kind));
}

uint64_t OutputItemImpl::SetKeyPoint(uint64_t position) {
  item_->SetKeyPoint(position);
  // Gives back the position the caller asked for, not a value from the item.
  return position;
}

std::unique_ptr<ItemEnumerator> OutputItemImpl::EnumSubitems() {
  return std::make_unique<SubitemEnumerator>(item_.Share());
}

std::unique_ptr<InputAttributeEnumerator> OutputItemImpl::EnumAttributes(uint32_t kind) {
  // Nonresident data of an item being written is still on its way to the data stream.
  if (StripResidentFlag(kind) != 0) RefuseReadOnly("EnumAttributes");
  // The enumerator shares the handle, so it stays usable after this facade is gone.
  return std::make_unique<ResidentRecordEnumerator<ItemHandle>>(item_.Share());
}

// Records the id in the archive's set of invalidations; the item itself is not changed here.
void OutputItemImpl::InvalidateItem() {
  item_->GetArchive().GetInvalidateSupp().InvalidateItem(GetId());
}

bool OutputItemImpl::IsItemInvalidated() {
  // The answer is a number, and any value but 0 counts as invalidated.
  return item_->GetArchive().GetInvalidateSupp().IsItemInvalidated(GetId()) != 0;
}

bool OutputItemImpl::IsItemPartiallyBroken() { RefuseReadOnly("IsItemPartiallyBroken"); }

std::unique_ptr<Item> OutputItemImpl::Clone() {
  // The copy is a second facade on the same item: what is written through one belongs to the item
  // of both.
  return std::make_unique<OutputItemImpl>(item_.Share(), parent_.Share());
}

// Of the operations from here on only GetLinkedItem and Clone give an answer; the others throw,
// including plain queries such as IsItemInvalidated, and even Close.
std::unique_ptr<Item> RestrictedOutputItem::CreateSubitem() { RefuseReadOnly("CreateSubitem"); }
std::unique_ptr<Item> RestrictedOutputItem::CreateLinkedSubitem(uint64_t, uint16_t) {
  RefuseReadOnly("CreateLinkedSubitem");
}
std::unique_ptr<Item> RestrictedOutputItem::GetLinkedItem(uint16_t policy) {
  // Allowed because it only reads the item's links and the archive being continued.
  return StoredLinkedItem(item_, policy);
}
std::unique_ptr<Item> RestrictedOutputItem::GetRootLinkedItem() {
  RefuseReadOnly("GetRootLinkedItem");
}
std::unique_ptr<Item> RestrictedOutputItem::FindSubitem(uint64_t) { RefuseReadOnly("FindSubitem"); }
std::unique_ptr<ItemEnumerator> RestrictedOutputItem::EnumLinkedFromItems(uint16_t, bool) {
  RefuseReadOnly("EnumLinkedFromItems");
}
std::unique_ptr<ItemEnumerator> RestrictedOutputItem::EnumLinkedToItems(uint16_t, bool) {
  RefuseReadOnly("EnumLinkedToItems");
}
void RestrictedOutputItem::WriteAttribute(uint32_t, uint32_t, const void*, uint32_t) {
  RefuseReadOnly("WriteAttribute");
}
void RestrictedOutputItem::DeriveNonresidentAttributes(Item&) {
  RefuseReadOnly("DeriveNonresidentAttributes");
}
void RestrictedOutputItem::ResetAttribute(uint32_t, uint32_t) { RefuseReadOnly("ResetAttribute"); }
void RestrictedOutputItem::AppendAttribute(uint32_t, uint32_t) {
  RefuseReadOnly("AppendAttribute");
}
uint64_t RestrictedOutputItem::SetKeyPoint(uint64_t) { RefuseReadOnly("SetKeyPoint"); }
std::unique_ptr<ItemEnumerator> RestrictedOutputItem::EnumSubitems() {
  RefuseReadOnly("EnumSubitems");
}
std::unique_ptr<AttributeEnumerator> RestrictedOutputItem::EnumAttributes() {
  RefuseReadOnly("EnumAttributes");
}
void RestrictedOutputItem::InvalidateItem() { RefuseReadOnly("InvalidateItem"); }
bool RestrictedOutputItem::IsItemInvalidated() { RefuseReadOnly("IsItemInvalidated"); }
bool RestrictedOutputItem::IsItemPartiallyBroken() { RefuseReadOnly("IsItemPartiallyBroken"); }
void RestrictedOutputItem::Close() { RefuseReadOnly("Close"); }
std::unique_ptr<Item> RestrictedOutputItem::Clone() {
  // Like the wrapper it is made from, the copy holds no handle and is bound to the same lifetime
  // of the item.
  return std::make_unique<RestrictedOutputItem>(item_);
}

}  // namespace ArchiveApi
