#include "plugin/bridge/internal/batch_executor.h"

#include <string>
#include <utility>

#include "plugin/bridge/internal/postponed_items.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/text/message_format.h"
#include "plugin/storage/common/enumerator_errors.h"
#include "plugin/streams/random_access_stubs.h"

namespace AppBackup::Detail {
namespace {

constexpr std::uint64_t kSiteConstant = 0x3C81F05D9AE2647B;
constexpr std::uint32_t kWriteOperationNotSupportedErrorCode = 0x165000F;
constexpr std::uint64_t kCurrentPosition = ~std::uint64_t{0};

// Hands out the operations of one kind in order; reading past the last is the enumerator error.
template <class Container>
class OperationCursor {
 public:
  explicit OperationCursor(Container& operations)
      : current_(operations.begin()), end_(operations.end()) {}

  typename Container::value_type& Next() {
    if (current_ == end_) ThrowInvalidEnumerator(EnumeratorSite::kDataFlow, "GetValue");
    return *current_++;
  }

 private:
  typename Container::iterator current_;
  typename Container::iterator end_;
};

template <class Value>
typename HandleTable<Value>::Entry& Find(HandleTable<Value>& table, std::uint64_t handle,
                                         const Common::LineTag& site) {
  auto* entry = table.Find(handle);
  if (entry == nullptr) ThrowExpressionError(site, "it != container.end()");
  return *entry;
}

// Storages hand out plain output streams; the append modes need a position.
std::unique_ptr<RandomAccessOutputStream> AsRandomAccess(StreamKindCache& cache,
                                                         std::unique_ptr<OutputStream> stream) {
  if (RandomAccessOutputStream* random = cache.AsRandomAccess(*stream)) {
    stream.release();
    return std::unique_ptr<RandomAccessOutputStream>(random);
  }
  return std::make_unique<RandomAccessOutputStreamStub>(
      PointerVariant<OutputStream>::Owned(std::move(stream)));
}

// A view over the whole buffer, without copying.
std::unique_ptr<Buffer> WholeRegion(std::shared_ptr<Buffer> data) {
  if (data == nullptr) return std::make_unique<EmptyBuffer>();
  const std::uint64_t size = data->GetDataSize();
  auto holder = PointerVariant<Buffer>::Shared(std::move(data));
  return CreateBufferRegion(holder, size);
}

void CreateItem(WriteSessionState& session, CreateItemOperation& operation) {
  const OpenedItem& parent =
      Find(session.opened_items, operation.parent_handle, TARVO_ERROR_SITE(kSiteConstant)).value;
  std::unique_ptr<ItemWriter> child =
      operation.referenced ? parent.writer->CreateReferencedChild(operation.rank, operation.uid)
                           : parent.writer->CreateChild(operation.rank, operation.uid);
  OpenedItem item{ItemWriterHold(std::move(child)), operation.uid.backup_time,
                  operation.parent_handle, parent.defer_while_blobs_open};
  session.opened_items.Assign(operation.item_handle, std::move(item));
}

void PostponeReferences(WriteSessionState& session, std::uint64_t handle, OpenedItem& item,
                        std::vector<ItemUid>& references) {
  auto entry = session.postponed_data.find(handle);
  if (entry == session.postponed_data.end()) {
    if (item.parent_handle.HasValue()) PostponeParentClosing(session, item);
    entry = session.postponed_data.emplace(handle, PostponedItem{item.Share()}).first;
  }
  auto& pending = entry->second.pending_references;
  pending.insert(pending.end(), std::make_move_iterator(references.begin()),
                 std::make_move_iterator(references.end()));
}

void UpdateItem(WriteSessionState& session, UpdateItemOperation& operation) {
  OpenedItem& item =
      Find(session.opened_items, operation.item_handle, TARVO_ERROR_SITE(kSiteConstant)).value;
  for (auto& [rank, properties] : operation.properties) {
    item.writer->WriteProperties(rank, std::move(properties));
  }
  if (!operation.references.empty()) {
    const bool at_once =
        (!item.defer_while_blobs_open && session.copier == nullptr) || session.open_blob_count == 0;
    if (at_once) {
      DeepCloneItems(session, item, operation.references);
    } else {
      PostponeReferences(session, operation.item_handle, item, operation.references);
    }
  }
  for (const std::u16string& name : operation.removed_children) item.writer->RemoveChild(name);
}

void CloseItem(WriteSessionState& session, const CloseItemOperation& operation) {
  auto& entry = Find(session.opened_items, operation.item_handle, TARVO_ERROR_SITE(kSiteConstant));
  OpenedItem item = std::move(entry.value);
  session.opened_items.Erase(&entry);

  if (const auto waiting = session.postponed_data.find(operation.item_handle);
      waiting != session.postponed_data.end()) {
    if (operation.commit) {
      waiting->second.close_pending = true;
    } else {
      const PostponedItem dropped = std::move(waiting->second);
      session.postponed_data.erase(waiting);
      PostponedTable no_pass;
      FinalizePostponedItem(session, dropped, no_pass);
    }
    return;
  }
  if (!operation.commit) return;  // dropped unclosed: the writer's business
  if (item.defer_while_blobs_open && session.open_blob_count != 0) {
    if (item.parent_handle.HasValue()) PostponeParentClosing(session, item);
    PostponedItem waiting{std::move(item)};
    waiting.close_pending = true;
    session.postponed_data.insert_or_assign(operation.item_handle, std::move(waiting));
    return;
  }
  item.writer->Close();
}

void AddItem(WriteSessionState& session, AddItemOperation& operation) {
  ItemRecord record{operation.rank, operation.uid, std::move(operation.properties), {}};
  if (operation.blob.HasValue()) {
    AddBlobOperation& blob = operation.blob.Get();
    record.blob = BlobRecord{blob.identity, std::move(blob.data)};
  }
  const OpenedItem& parent =
      Find(session.opened_items, operation.parent_handle, TARVO_ERROR_SITE(kSiteConstant)).value;
  parent.writer->AddChild(record);
}

void CreateBlob(WriteSessionState& session, const CreateBlobOperation& operation) {
  const OpenedItem& item =
      Find(session.opened_items, operation.item_handle, TARVO_ERROR_SITE(kSiteConstant)).value;
  std::unique_ptr<RandomAccessOutputStream> stream = AsRandomAccess(
      session.stream_kinds, item.writer->CreateBlob(BlobRecord{operation.identity, nullptr}));
  session.output_streams.Assign(operation.blob_handle, std::move(stream));
  ++session.open_blob_count;
}

void AppendBlob(WriteSessionState& session, AppendBlobOperation& operation) {
  RandomAccessOutputStream& stream =
      *Find(session.output_streams, operation.blob_handle, TARVO_ERROR_SITE(kSiteConstant)).value;
  std::unique_ptr<Buffer> data = WholeRegion(std::move(operation.data));
  switch (operation.mode) {
    case AppendBlobMode::kSequential:
      if (operation.position != kCurrentPosition) stream.SetPosition(operation.position);
      stream.Write(std::move(data));
      return;
    case AppendBlobMode::kPositional:
      stream.PWrite(operation.position, std::move(data));
      return;
    case AppendBlobMode::kTruncate:
      stream.Truncate(operation.position);
      return;
  }
  throw InitErrorWithMessage(TARVO_ERROR_SITE(kSiteConstant), kOperationNotSupportedErrorCode,
                             GetMessageText(kMsgOperationNotSupported));
}

void CloseBlob(WriteSessionState& session, const CloseBlobOperation& operation) {
  auto* const entry = session.output_streams.Find(operation.blob_handle);
  if (operation.commit) {
    if (entry == nullptr) {
      ThrowExpressionError(TARVO_ERROR_SITE(kSiteConstant), "it != container.end()");
    }
    entry->value->Close();
  }
  // Only a blob that was open lowers the count: an unknown handle would wrap it below zero and
  // keep postponed items waiting for good.
  if (entry == nullptr) return;
  session.output_streams.Erase(entry);
  if (--session.open_blob_count == 0 && !session.postponed_data.empty()) {
    RunPostponedItemPass(session);
  }
}

void AddBlob(WriteSessionState& session, AddBlobOperation& operation) {
  BlobRecord blob{operation.identity, std::move(operation.data)};
  const OpenedItem& item =
      Find(session.opened_items, operation.item_handle, TARVO_ERROR_SITE(kSiteConstant)).value;
  item.writer->WriteBlob(blob);
}

[[noreturn]] void ThrowUnsupportedKind(std::uint8_t code) {
  const std::u16string text =
      FormatMessageWithNumber(GetMessageText(kMsgWriteOperationNotSupported), code);
  throw InitErrorWithMessage(TARVO_ERROR_SITE(kSiteConstant), kWriteOperationNotSupportedErrorCode,
                             text.c_str());
}

}  // namespace

void ExecuteBatch(WriteSessionState& session, std::unique_ptr<WriteOperationsBatch> batch) {
  if (batch == nullptr) ThrowExpressionError(TARVO_ERROR_SITE(kSiteConstant), "batch.get()");
  CheckNotNull(static_cast<std::uint32_t>(session.open.load()), TARVO_ERROR_SITE(kSiteConstant));
  std::lock_guard guard(session.tables_mutex);

  OperationCursor create_items(batch->create_items);
  OperationCursor update_items(batch->update_items);
  OperationCursor close_items(batch->close_items);
  OperationCursor create_blobs(batch->create_blobs);
  OperationCursor append_blobs(batch->append_blobs);
  OperationCursor close_blobs(batch->close_blobs);
  OperationCursor add_items(batch->add_items);
  OperationCursor add_blobs(batch->add_blobs);
  const Common::LineTag cancel_site = TARVO_ERROR_SITE(kSiteConstant);
  for (const std::uint8_t code : batch->kinds) {
    session.CheckCancelled(cancel_site);
    switch (static_cast<WriteOperationKind>(code)) {
      case WriteOperationKind::kCreateItem:
        CreateItem(session, create_items.Next());
        break;
      case WriteOperationKind::kUpdateItem:
        UpdateItem(session, update_items.Next());
        break;
      case WriteOperationKind::kCloseItem:
        CloseItem(session, close_items.Next());
        break;
      case WriteOperationKind::kCreateBlob:
        CreateBlob(session, create_blobs.Next());
        break;
      case WriteOperationKind::kAppendBlob:
        AppendBlob(session, append_blobs.Next());
        break;
      case WriteOperationKind::kCloseBlob:
        CloseBlob(session, close_blobs.Next());
        break;
      case WriteOperationKind::kAddItem:
        AddItem(session, add_items.Next());
        break;
      case WriteOperationKind::kAddBlob:
        AddBlob(session, add_blobs.Next());
        break;
      default:
        ThrowUnsupportedKind(code);
    }
  }
}

}  // namespace AppBackup::Detail
