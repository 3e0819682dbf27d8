#include "plugin/bridge/internal/batch_executor.h"

#include <string>
#include <utility>

#include "plugin/bridge/internal/postponed_items.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/text/message_format.h"
#include "plugin/items/enumerator_errors.h"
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

[[noreturn, gnu::cold]] void ThrowUnknownHandle(const char* function, int line) {
  ThrowExpressionError(TARVO_ERROR_SITE_AT(kSiteConstant, function, line), "it != container.end()");
}

// One of the session's tables with the entry made last held in front of it. A client sends an
// item's operations one after another, so most items and blobs are made, used and closed in front
// and never cost the table an insert, lookups and an erase. The held entry enters the table when
// the next is made or on `Settle`.
template <class Value>
class FrontedTable {
 public:
  explicit FrontedTable(HandleTable<Value>& table) : table_(table) {}

  // The value under `handle`, or null.
  Value* Find(std::uint64_t handle) {
    if (held_ && handle_ == handle) return &value_;
    auto* entry = table_.Find(handle);
    return entry == nullptr ? nullptr : &entry->value;
  }

  // Holds `value` under `handle`, as an assignment to the table would: the entry held before
  // enters the table, and one there under `handle` is released now. Room for the held entry is
  // made now, so that settling it allocates nothing.
  void Hold(std::uint64_t handle, Value value) {
    Settle();
    if (auto* replaced = table_.Find(handle)) table_.Erase(replaced);
    table_.MakeRoomForOneMore();
    handle_ = handle;
    value_ = std::move(value);
    held_ = true;
  }

  // Removes the value under `handle`, which `Find` found, and hands it over.
  Value Take(std::uint64_t handle) {
    if (held_ && handle_ == handle) {
      held_ = false;
      return std::move(value_);
    }
    auto* entry = table_.Find(handle);
    Value value = std::move(entry->value);
    table_.Erase(entry);
    return value;
  }

  // Puts the held entry into the table.
  void Settle() {
    if (!held_) return;
    held_ = false;
    table_.Assign(handle_, std::move(value_));
  }

 private:
  HandleTable<Value>& table_;
  std::uint64_t handle_ = 0;
  Value value_{};
  bool held_ = false;
};

// The session's item and stream tables, fronted. What is held enters its table before the
// postponement code reads the tables, and when the batch ends, however it ends: outside the batch
// the tables look as if nothing had been held.
//
// Lookups take the caller's function and line for the error's site, which is built only when the
// handle is unknown, not before every lookup.
class FrontedTables {
 public:
  explicit FrontedTables(WriteSessionState& session)
      : items_(session.opened_items), streams_(session.output_streams) {}
  FrontedTables(const FrontedTables&) = delete;
  FrontedTables& operator=(const FrontedTables&) = delete;
  ~FrontedTables() {
    items_.Settle();
    streams_.Settle();
  }

  OpenedItem& Item(std::uint64_t handle, const char* function, int line) {
    OpenedItem* item = items_.Find(handle);
    if (item == nullptr) ThrowUnknownHandle(function, line);
    return *item;
  }
  void HoldItem(std::uint64_t handle, OpenedItem item) { items_.Hold(handle, std::move(item)); }
  OpenedItem TakeItem(std::uint64_t handle, const char* function, int line) {
    if (items_.Find(handle) == nullptr) ThrowUnknownHandle(function, line);
    return items_.Take(handle);
  }
  void SettleItem() { items_.Settle(); }

  // The stream under `handle`; null when unknown.
  RandomAccessOutputStream* FindStream(std::uint64_t handle) {
    std::unique_ptr<RandomAccessOutputStream>* stream = streams_.Find(handle);
    return stream == nullptr ? nullptr : stream->get();
  }
  RandomAccessOutputStream& Stream(std::uint64_t handle, const char* function, int line) {
    RandomAccessOutputStream* stream = FindStream(handle);
    if (stream == nullptr) ThrowUnknownHandle(function, line);
    return *stream;
  }
  void HoldStream(std::uint64_t handle, std::unique_ptr<RandomAccessOutputStream> stream) {
    streams_.Hold(handle, std::move(stream));
  }
  // Releases the stream under `handle`, which `FindStream` found.
  void DropStream(std::uint64_t handle) { streams_.Take(handle); }

 private:
  FrontedTable<OpenedItem> items_;
  FrontedTable<std::unique_ptr<RandomAccessOutputStream>> streams_;
};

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

void CreateItem(FrontedTables& tables, CreateItemOperation& operation) {
  const OpenedItem& parent = tables.Item(operation.parent_handle, __func__, __LINE__);
  std::unique_ptr<ItemWriter> child =
      operation.referenced ? parent.writer->CreateReferencedChild(operation.rank, operation.uid)
                           : parent.writer->CreateChild(operation.rank, operation.uid);
  // Made before the parent may leave the front.
  OpenedItem item{ItemWriterHold(std::move(child)), operation.uid.backup_time,
                  operation.parent_handle, parent.defer_while_blobs_open};
  tables.HoldItem(operation.item_handle, std::move(item));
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

void UpdateItem(WriteSessionState& session, FrontedTables& tables, UpdateItemOperation& operation) {
  // Postponing references looks up the item's ancestors in the table.
  if (!operation.references.empty()) tables.SettleItem();
  OpenedItem& item = tables.Item(operation.item_handle, __func__, __LINE__);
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

void CloseItem(WriteSessionState& session, FrontedTables& tables,
               const CloseItemOperation& operation) {
  OpenedItem item = tables.TakeItem(operation.item_handle, __func__, __LINE__);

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
    tables.SettleItem();  // the ancestors are looked up in the table
    if (item.parent_handle.HasValue()) PostponeParentClosing(session, item);
    PostponedItem waiting{std::move(item)};
    waiting.close_pending = true;
    session.postponed_data.insert_or_assign(operation.item_handle, std::move(waiting));
    return;
  }
  item.writer->Close();
}

void AddItem(FrontedTables& tables, AddItemOperation& operation) {
  ItemRecord record{operation.rank, operation.uid, std::move(operation.properties), {}};
  if (operation.blob.HasValue()) {
    AddBlobOperation& blob = operation.blob.Get();
    record.blob = BlobRecord{blob.identity, std::move(blob.data)};
  }
  const OpenedItem& parent = tables.Item(operation.parent_handle, __func__, __LINE__);
  parent.writer->AddChild(record);
}

void CreateBlob(WriteSessionState& session, FrontedTables& tables,
                const CreateBlobOperation& operation) {
  const OpenedItem& item = tables.Item(operation.item_handle, __func__, __LINE__);
  std::unique_ptr<RandomAccessOutputStream> stream = AsRandomAccess(
      session.stream_kinds, item.writer->CreateBlob(BlobRecord{operation.identity, nullptr}));
  tables.HoldStream(operation.blob_handle, std::move(stream));
  ++session.open_blob_count;
}

void AppendBlob(FrontedTables& tables, AppendBlobOperation& operation) {
  RandomAccessOutputStream& stream = tables.Stream(operation.blob_handle, __func__, __LINE__);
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

void CloseBlob(WriteSessionState& session, FrontedTables& tables,
               const CloseBlobOperation& operation) {
  RandomAccessOutputStream* const stream = tables.FindStream(operation.blob_handle);
  if (operation.commit) {
    if (stream == nullptr) ThrowUnknownHandle(__func__, __LINE__);
    stream->Close();
  }
  // Only a blob that was open lowers the count: an unknown handle would wrap it below zero and
  // keep postponed items waiting for good.
  if (stream == nullptr) return;
  tables.DropStream(operation.blob_handle);
  if (--session.open_blob_count == 0 && !session.postponed_data.empty()) {
    RunPostponedItemPass(session);
  }
}

void AddBlob(FrontedTables& tables, AddBlobOperation& operation) {
  BlobRecord blob{operation.identity, std::move(operation.data)};
  const OpenedItem& item = tables.Item(operation.item_handle, __func__, __LINE__);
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
  FrontedTables tables(session);
  for (const std::uint8_t code : batch->kinds) {
    session.CheckCancelled(cancel_site);
    switch (static_cast<WriteOperationKind>(code)) {
      case WriteOperationKind::kCreateItem:
        CreateItem(tables, create_items.Next());
        break;
      case WriteOperationKind::kUpdateItem:
        UpdateItem(session, tables, update_items.Next());
        break;
      case WriteOperationKind::kCloseItem:
        CloseItem(session, tables, close_items.Next());
        break;
      case WriteOperationKind::kCreateBlob:
        CreateBlob(session, tables, create_blobs.Next());
        break;
      case WriteOperationKind::kAppendBlob:
        AppendBlob(tables, append_blobs.Next());
        break;
      case WriteOperationKind::kCloseBlob:
        CloseBlob(session, tables, close_blobs.Next());
        break;
      case WriteOperationKind::kAddItem:
        AddItem(tables, add_items.Next());
        break;
      case WriteOperationKind::kAddBlob:
        AddBlob(tables, add_blobs.Next());
        break;
      default:
        ThrowUnsupportedKind(code);
    }
  }
}

}  // namespace AppBackup::Detail
