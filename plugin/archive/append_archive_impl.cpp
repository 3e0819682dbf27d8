/*
 * Adds sessions to an archive by keeping a reading engine over what is stored beside a writing
 * engine for what is new. Both belong to one `AppendArchive`, which `GetAppendArchive` opens on
 * first need, so even a lookup leaves a session open. Lookups and enumerations start from the
 * stored root that `InputRoot` fetches, while new children are made on the writing engine by
 * `NewRootChild`. `Save` commits the session and drops it, and the next operation that needs the
 * engines opens another over the same two streams.
 */
#include "plugin/archive/append_archive_impl.h"

#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/input_item_facade.h"
#include "plugin/archive/internal/facade/output_item_impl.h"
#include "plugin/archive/internal/facade/slice_enumerator.h"
#include "plugin/archive/internal/read/input_item_impl.h"
#include "plugin/archive/internal/write/output_item.h"
#include "plugin/archive/open_archive.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/safe_assert.h"

namespace ArchiveApi {
namespace {

// What the root of an archive being appended to never does: reported, then refused.
[[noreturn]] void Refuse(const char* operation) {
  // The report has to come first because `RefuseReadOnly` throws. As this function is marked as
  // not returning, callers with a result type need no return statement after it.
  SafeAssertFailed("!\"Are you sure that mean that?\"", __FILE__, __LINE__);
  RefuseReadOnly(operation);
}

}  // namespace

// Members are initialised in the order the class declares them, so `options_` is read through the
// `metadata` parameter before that parameter is moved into `metadata_`. Declaring `metadata_`
// ahead of `options_` would leave the parameter null at the check.
AppendArchiveImpl::AppendArchiveImpl(std::unique_ptr<Stream> metadata, std::unique_ptr<Stream> data,
                                     uint32_t save_mode, OutputArchiveEnvironment environment)
    : options_(metadata ? CheckArchiveOptions(*metadata) : nullptr),
      options_face_(options_, *this),
      metadata_(std::move(metadata)),
      data_(std::move(data)),
      environment_(std::move(environment)) {
  // A null metadata stream yields no options and ends here; the members already built then release
  // the streams.
  if (!options_) RefuseReadOnly("AppendArchiveImpl");
  options_->SetSaveMode(save_mode);
}

// The session works through raw pointers to both streams, so it must be gone before they are. The
// explicit reset ensures that whatever order the members are declared in.
AppendArchiveImpl::~AppendArchiveImpl() { append_.reset(); }

AppendArchive& AppendArchiveImpl::GetAppendArchive() {
  // The lock covers the opening only. The reference returned is good until `Save` drops the
  // session, so it must not be kept across a save.
  std::lock_guard lock(mutex_);
  if (!append_) {
    // If the opening throws, `append_` stays null and the next call tries again.
    append_ = std::make_unique<AppendArchive>(metadata_.get(), data_.get(), options_,
                                              LastSessionCheck{}, environment_);
  }
  return *append_;
}

std::shared_ptr<InputItemImpl> AppendArchiveImpl::InputRoot() {
  // The cast is unchecked: it relies on the reading engine handing out its items as
  // `InputItemImpl`, as the casts after `FindLoadedItem` do.
  return std::static_pointer_cast<InputItemImpl>(
      GetAppendArchive().GetInput().GetItem(kItemIdRoot, kNoItemId));
}

// The root continues the stored root and makes no children itself: a new child is added to it
// here, made as the root's own sub-items are (a link's target registered, its data shared). The
// root is let go at once so that only the returned child holds anything in use; a committing save
// hands back a root still in use anyway, and its children keep their place in it.
std::unique_ptr<Item> AppendArchiveImpl::NewRootChild(uint64_t linked_item_id) {
  OutputArchive& output = GetAppendArchive().GetOutput();
  ItemHandle root = output.GetRootItem();
  const uint64_t id = output.AllocateItemId();
  root->AddChild(id);
  ItemHandle child(output, output.GetOrCreateItem(id, kItemIdRoot));
  // The link made is of policy 1 whatever policy was passed to `CreateLinkedSubitem`, which drops
  // that argument.
  if (linked_item_id != kNoItemId) static_cast<OutputItemCommon&>(*child).LinkTo(linked_item_id, 1);
  // The reference is taken while the handle still holds the root, because the item is needed once
  // more after the release. The face returned gets an empty parent handle for the same reason: the
  // root is no longer held.
  OutputItem& root_item = *root;
  root.Release();
  output.MarkItemAsFree(root_item);
  return std::make_unique<OutputItemImpl>(std::move(child), ItemHandle());
}

std::unique_ptr<Item> AppendArchiveImpl::CreateSubitem() { return NewRootChild(kNoItemId); }

std::unique_ptr<Item> AppendArchiveImpl::CreateLinkedSubitem(uint64_t linked_item_id, uint16_t) {
  return NewRootChild(linked_item_id);
}

std::unique_ptr<Item> AppendArchiveImpl::GetLinkedItem(uint16_t) { Refuse("GetLinkedItem"); }
std::unique_ptr<Item> AppendArchiveImpl::GetRootLinkedItem() { Refuse("GetRootLinkedItem"); }

std::unique_ptr<Item> AppendArchiveImpl::FindSubitem(uint64_t id) {
  // Only direct children of the root are found; the id of an item inside a slice gives null.
  return MakeInputItemFacade(InputRoot()->FindSubitem(id));
}

std::unique_ptr<ItemEnumerator> AppendArchiveImpl::EnumLinkedFromItems(uint16_t, bool) {
  Refuse("EnumLinkedFromItems");
}
std::unique_ptr<ItemEnumerator> AppendArchiveImpl::EnumLinkedToItems(uint16_t, bool) {
  Refuse("EnumLinkedToItems");
}
void AppendArchiveImpl::WriteAttribute(uint32_t, uint32_t, const void*, uint32_t) {
  Refuse("WriteAttribute");
}
void AppendArchiveImpl::DeriveNonresidentAttributes(Item&) {
  Refuse("DeriveNonresidentAttributes");
}
void AppendArchiveImpl::ResetAttribute(uint32_t, uint32_t) { Refuse("ResetAttribute"); }
void AppendArchiveImpl::AppendAttribute(uint32_t, uint32_t) { Refuse("AppendAttribute"); }
uint64_t AppendArchiveImpl::SetKeyPoint(uint64_t) { Refuse("SetKeyPoint"); }

std::unique_ptr<ItemEnumerator> AppendArchiveImpl::EnumSubitems() {
  // The facade is a temporary that ends with this statement, so the enumerator must not depend on
  // it.
  return InputItemFacade(InputRoot()).EnumSubitems();
}

std::unique_ptr<AttributeEnumerator> AppendArchiveImpl::EnumAttributes() {
  Refuse("EnumAttributes");
}

void AppendArchiveImpl::InvalidateItem() { GetAppendArchive().GetOutput().StartSession(); }
bool AppendArchiveImpl::IsItemPartiallyBroken() { Refuse("IsItemPartiallyBroken"); }
// Refused without the assertion report the other refusals make; the test checks for its absence.
std::unique_ptr<Item> AppendArchiveImpl::Clone() { RefuseReadOnly("Clone"); }

void AppendArchiveImpl::Save() {
  std::lock_guard lock(mutex_);
  if (!append_) return;
  append_->Save();
  // The size is read after the commit, so that it covers the session, and before the reset, which
  // takes away the object that knows it. If the commit throws, the session stays open and the
  // earlier size is kept.
  data_size_ = append_->GetUsedSize();
  append_.reset();
  memorized_input_.clear();
}

std::unique_ptr<Item> AppendArchiveImpl::GetRootItem() {
  std::shared_ptr<InputItemImpl> root = InputRoot();
  ChildPosition position{};
  // Answers the first stored child of the root, not the root itself, and null when there is none.
  root->ResetChildPosition(position);
  if (!root->MoveNextChild(position)) return nullptr;
  return MakeInputItemFacade(root->LoadChild(position));
}

void AppendArchiveImpl::MemorizeItem(Item& item) {
  const uint64_t id = item.GetId();
  AppendArchive& append = GetAppendArchive();
  // The shared pointer keeps the loaded item alive until its position has been read.
  std::shared_ptr<InputItem> loaded = append.GetInput().FindLoadedItem(id);
  if (loaded) {
    std::lock_guard lock(mutex_);
    memorized_input_[id] = std::static_pointer_cast<InputItemImpl>(loaded)->GetRawPosition();
    return;
  }
  append.GetOutput().MemorizeItem(id);
}

std::unique_ptr<Item> AppendArchiveImpl::GetMemorizedItem(uint64_t id) {
  AppendArchive& append = GetAppendArchive();
  OutputArchive& output = append.GetOutput();
  // The places are tried from live to stored: an item in use for writing, one loaded for reading,
  // a position written in this session, then a position noted by `MemorizeItem`. An item in use
  // must win, since only its face accepts further writes.
  if (std::shared_ptr<OutputItem> item = output.GetItemForUse(id)) {
    // The parent's id is read before `item` is moved into its own handle below.
    ItemHandle parent(output, output.GetItemForUse(item->GetParentId()));
    return std::make_unique<OutputItemImpl>(ItemHandle(output, std::move(item)), std::move(parent));
  }
  RiFilesInputArchive& input = append.GetInput();
  if (std::shared_ptr<InputItem> loaded = input.FindLoadedItem(id)) {
    return MakeInputItemFacade(std::static_pointer_cast<InputItemImpl>(loaded));
  }
  StreamPosition position = kInvalidPosition;
  const TinyPosition written = output.GetMemorizedPosition(id);
  // Both halves must be valid; otherwise the writing engine has no position for this id.
  if (written.block_offset != kInvalidBlockOffset && written.offset != kInvalidOffsetInBlock) {
    position = {written.block_offset, written.offset};
  } else {
    std::lock_guard lock(mutex_);
    const auto found = memorized_input_.find(id);
    if (found == memorized_input_.end()) return nullptr;
    position = found->second;
  }
  return MakeInputItemFacade(input.OpenItemAt(id, position));
}

std::unique_ptr<ItemEnumerator> AppendArchiveImpl::EnumSlices() {
  return MakeSliceEnumerator(EnumSubitems(), GetAppendArchive().GetInput());
}

std::recursive_mutex* AppendArchiveImpl::GetMutex() {
  // Fetch this again after a `Save`, since the next session brings its own reading engine.
  return GetAppendArchive().GetInput().GetMutex();
}

uint64_t AppendArchiveImpl::GetDataSize() {
  {
    std::lock_guard lock(mutex_);
    // An open session's size goes before the kept one, which dates from the last save. With
    // neither, the archive is opened and stays open, so a following `Save` commits a session.
    if (append_) return append_->GetUsedSize();
    if (data_size_ != ~uint64_t{0}) return data_size_;
  }
  try {
    return GetAppendArchive().GetUsedSize();
  } catch (const Common::Error&) {
    // The size is a question, not an operation: an archive that cannot open has no size to give.
    return ~uint64_t{0};
  }
}

std::unique_ptr<AppendArchiveImpl> OpenAppendArchive(std::unique_ptr<Stream> metadata,
                                                     std::unique_ptr<Stream> data,
                                                     uint32_t save_mode) {
  return std::make_unique<AppendArchiveImpl>(std::move(metadata), std::move(data), save_mode);
}

}  // namespace ArchiveApi
