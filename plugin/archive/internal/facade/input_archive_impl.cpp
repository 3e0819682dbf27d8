/*
 * Opens an archive for reading and answers for its root. The constructor takes the streams, reads
 * the options, builds the engine on both and lets the last session be checked; later reads go
 * through the engine or through the root item loaded from it. Calls that make no sense on a root
 * are reported first and then answered with nothing or refused, while changes throw.
 */
#include "plugin/archive/internal/facade/input_archive_impl.h"

#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/input_item_facade.h"
#include "plugin/archive/internal/read/input_item_impl.h"
#include "plugin/archive/internal/read/last_session_check.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/safe_assert.h"

namespace ArchiveApi {
namespace {

constexpr uint64_t kSiteConstant = 0x2F6A0D93C71E58B4;

// Returns after reporting, so each caller still has to give its own answer: null, an empty
// enumerator or a refusal.
void AssertUnexpected() {
  SafeAssertFailed("!\"Are you sure that mean that?\"", __FILE__, __LINE__);
}

}  // namespace

InputArchiveImpl::InputArchiveImpl(std::unique_ptr<Stream> metadata, std::unique_ptr<Stream> data,
                                   const ArchiveOptionsReader& read_options,
                                   EmptyAttributeEnumeratorMaker empty_attributes,
                                   SliceEnumeratorMaker slices)
    : metadata_(std::move(metadata)),
      data_(std::move(data)),
      empty_attributes_(std::move(empty_attributes)),
      slices_(std::move(slices)) {
  // Must come before the options are read, since the next line dereferences the stream.
  if (!metadata_) RefuseReadOnly("InputArchiveImpl");
  options_ = read_options(*metadata_);
  engine_ = std::make_unique<RiFilesInputArchive>(
      metadata_->GetInputFile(), data_ ? data_->GetInputFile() : nullptr, options_);
  // Set before the check below, so that items the check invalidates are recorded in `invalidated_`
  // and seen by later reads.
  engine_->SetExternalInvalidateSupp(&invalidated_);
  if (data_) CheckLastSessionIfNeeded(*engine_, false);
}

// The makers are declared after the engine and would be destroyed before it. The explicit reset
// makes the engine go first, while the streams and `invalidated_` it points to still exist.
InputArchiveImpl::~InputArchiveImpl() { engine_.reset(); }

// The cast is unchecked and relies on the engine giving out InputItemImpl objects.
std::shared_ptr<InputItemImpl> InputArchiveImpl::Root() {
  return std::static_pointer_cast<InputItemImpl>(engine_->GetItem(kItemIdRoot, kNoItemId));
}

std::unique_ptr<Item> InputArchiveImpl::CreateSubitem() { RefuseReadOnly("CreateSubitem"); }
std::unique_ptr<Item> InputArchiveImpl::CreateLinkedSubitem(uint64_t, uint16_t) {
  RefuseReadOnly("CreateLinkedSubitem");
}
std::unique_ptr<Item> InputArchiveImpl::GetLinkedItem(uint16_t) {
  AssertUnexpected();
  return nullptr;
}
std::unique_ptr<Item> InputArchiveImpl::GetRootLinkedItem() {
  AssertUnexpected();
  return nullptr;
}

std::unique_ptr<Item> InputArchiveImpl::FindSubitem(uint64_t id) {
  // An archive without sessions has no items, so the root is not asked for.
  if (engine_->GetLastItemId() == kNoItemId) return nullptr;
  // Looks among the root's direct children only: in a tree where 2 lies under slice 1, asking for
  // 2 gives null.
  return MakeInputItemFacade(Root()->FindSubitem(id));
}

std::unique_ptr<ItemEnumerator> InputArchiveImpl::EnumLinkedFromItems(uint16_t, bool) {
  AssertUnexpected();
  return std::make_unique<EmptyItemEnumerator>();
}
std::unique_ptr<ItemEnumerator> InputArchiveImpl::EnumLinkedToItems(uint16_t, bool) {
  AssertUnexpected();
  return std::make_unique<EmptyItemEnumerator>();
}

void InputArchiveImpl::WriteAttribute(uint32_t, uint32_t, const void*, uint32_t) {
  RefuseReadOnly("WriteAttribute");
}
void InputArchiveImpl::DeriveNonresidentAttributes(Item&) {
  RefuseReadOnly("DeriveNonresidentAttributes");
}
void InputArchiveImpl::ResetAttribute(uint32_t, uint32_t) { RefuseReadOnly("ResetAttribute"); }
void InputArchiveImpl::AppendAttribute(uint32_t, uint32_t) { RefuseReadOnly("AppendAttribute"); }
uint64_t InputArchiveImpl::SetKeyPoint(uint64_t) { RefuseReadOnly("SetKeyPoint"); }

std::unique_ptr<ItemEnumerator> InputArchiveImpl::EnumSubitems() {
  // The facade is a temporary that ends with this statement, so the enumerator must not depend on
  // it.
  return InputItemFacade(Root()).EnumSubitems();
}

std::unique_ptr<AttributeEnumerator> InputArchiveImpl::EnumAttributes() {
  AssertUnexpected();
  // An empty std::function would throw std::bad_function_call when called; the test turns that
  // into the archive's own error.
  if (!empty_attributes_) throw MakeNotSupportedError(TARVO_ERROR_SITE(kSiteConstant));
  return empty_attributes_();
}

void InputArchiveImpl::InvalidateItem() {
  AssertUnexpected();
  RefuseReadOnly("InvalidateItem");
}
bool InputArchiveImpl::IsItemPartiallyBroken() {
  AssertUnexpected();
  RefuseReadOnly("IsItemPartiallyBroken");
}
std::unique_ptr<Item> InputArchiveImpl::Clone() { RefuseReadOnly("Clone"); }
void InputArchiveImpl::Save() { RefuseReadOnly("Save"); }

std::unique_ptr<Item> InputArchiveImpl::GetRootItem() {
  std::shared_ptr<InputItemImpl> root = Root();
  // The position starts before the first child, so one step either reaches that child or shows
  // that there is none.
  ChildPosition position{};
  root->ResetChildPosition(position);
  if (!root->MoveNextChild(position)) return nullptr;
  return MakeInputItemFacade(root->LoadChild(position));
}

void InputArchiveImpl::MemorizeItem(Item&) {
  AssertUnexpected();
  RefuseReadOnly("MemorizeItem");
}
std::unique_ptr<Item> InputArchiveImpl::GetMemorizedItem(uint64_t) {
  AssertUnexpected();
  RefuseReadOnly("GetMemorizedItem");
}

std::unique_ptr<ItemEnumerator> InputArchiveImpl::EnumSlices() {
  if (!slices_) throw MakeNotSupportedError(TARVO_ERROR_SITE(kSiteConstant));
  // The maker takes over the sub-item enumerator but only borrows the engine, which stays owned by
  // this object.
  return slices_(EnumSubitems(), *engine_);
}

uint16_t InputArchiveImpl::GetFormatNumber() {
  return engine_->GetInputMetadataStreamManager()->GetFormatVersion();
}

void InputArchiveImpl::RaiseFormatNumber(uint16_t format_number) {
  engine_->GetInputMetadataStreamManager()->UpdateFormatVersion(format_number);
}

}  // namespace ArchiveApi
