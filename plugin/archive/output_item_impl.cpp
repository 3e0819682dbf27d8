/*
 * Forwards the public item calls to the output item behind a handle, translating attribute kinds
 * on the way and wrapping child handles in new faces. A child face receives a shared handle to
 * this face's item as its parent, which ties the parent's use to the child's life. Calls that
 * would read the item back throw an error carrying the item id.
 */
#include "plugin/archive/output_item_impl.h"

#include "plugin/archive/archive_errors.h"
#include "plugin/foundation/errors/error_site.h"

namespace ArchiveApi {

namespace {

constexpr uint64_t kSiteConstant = 0x2D9B61E4A07C53F1;

// The deduplication bit of a kind belongs to the attribute id on the output item.
uint32_t IdWithDeduplication(uint32_t id, uint32_t kind) {
  // Kind 0x800001 with id 4 gives 0x800004: the low kind bits never reach the id.
  return id | (kind & kDeduplicatedResident);
}

uint32_t KindWithoutDeduplication(uint32_t kind) { return kind & ~kDeduplicatedResident; }

// `[[noreturn]]` lets the refusing methods below promise a value and still end without a return
// statement.
[[noreturn]] void Refuse(uint64_t id) {
  throw MakeInvalidApiUsageErrorForItem(TARVO_ERROR_SITE(kSiteConstant), id);
}

}  // namespace

OutputItemImpl::OutputItemImpl(ItemHandle item, ItemHandle parent)
    : parent_(std::move(parent)), item_(std::move(item)) {
  // Tests the member, because the parameter `item` has already been moved from.
  if (!item_) throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
}

std::unique_ptr<Item> OutputItemImpl::Wrap(ItemHandle child) {
  return std::make_unique<OutputItemImpl>(std::move(child), item_.Share());
}

std::unique_ptr<Item> OutputItemImpl::CreateSubitem() { return Wrap(item_->CreateSubitem()); }

std::unique_ptr<Item> OutputItemImpl::CreateLinkedSubitem(uint64_t linked_item_id,
                                                          uint16_t policy) {
  return Wrap(item_->CreateLinkedSubitem(linked_item_id, policy));
}

std::unique_ptr<Item> OutputItemImpl::GetLinkedItem(uint16_t) { Refuse(GetId()); }
std::unique_ptr<Item> OutputItemImpl::GetRootLinkedItem() { Refuse(GetId()); }
std::unique_ptr<Item> OutputItemImpl::FindSubitem(uint64_t) { Refuse(GetId()); }
std::unique_ptr<ItemEnumerator> OutputItemImpl::EnumLinkedFromItems(uint16_t, bool) {
  Refuse(GetId());
}
std::unique_ptr<ItemEnumerator> OutputItemImpl::EnumLinkedToItems(uint16_t, bool) {
  Refuse(GetId());
}
std::unique_ptr<ItemEnumerator> OutputItemImpl::EnumSubitems() { Refuse(GetId()); }
std::unique_ptr<AttributeEnumerator> OutputItemImpl::EnumAttributes() { Refuse(GetId()); }
bool OutputItemImpl::IsItemPartiallyBroken() { Refuse(GetId()); }

void OutputItemImpl::WriteAttribute(uint32_t id, uint32_t kind, const void* data, uint32_t length) {
  const uint32_t attribute = IdWithDeduplication(id, kind);
  // The bit is masked off before the test, so kind 0x800000 counts as resident and 0x800001 as
  // nonresident.
  if (KindWithoutDeduplication(kind) != 0) {
    item_->WriteNonResidentAttribute(attribute, data, length);
  } else {
    item_->WriteResidentAttribute(attribute, data, length);
  }
}

void OutputItemImpl::DeriveNonresidentAttributes(Item& source) {
  // Only the id crosses over, so the source may be any `Item`, not just this class.
  item_->DeriveNonresidentAttributes(source.GetId());
}

void OutputItemImpl::ResetAttribute(uint32_t id, uint32_t kind) {
  // The id is built as in `WriteAttribute`, so a reset addresses the same attribute that the write
  // did.
  item_->ResetAttribute(IdWithDeduplication(id, kind), KindWithoutDeduplication(kind));
}

void OutputItemImpl::AppendAttribute(uint32_t id, uint32_t kind) {
  item_->AppendAttribute(IdWithDeduplication(id, kind), KindWithoutDeduplication(kind));
}

void OutputItemImpl::InvalidateItem() {
  item_->GetArchive().GetInvalidateSupp().InvalidateItem(GetId());
}

bool OutputItemImpl::IsItemInvalidated() {
  return item_->GetArchive().GetInvalidateSupp().IsItemInvalidated(GetId()) != 0;
}

std::unique_ptr<Item> OutputItemImpl::Clone() {
  // Both handles are shared, so the clone keeps item and parent in use after the original face is
  // gone.
  return std::make_unique<OutputItemImpl>(item_.Share(), parent_.Share());
}

}  // namespace ArchiveApi
