// The tables a write session keeps between batches, shared by the session and its batch executor.
// They belong to the session's one worker, except that `OpenStorageItem` adds roots from the
// caller's thread and the finishing work clears them after the worker stopped: `tables_mutex`,
// held by the worker for a whole batch, keeps those apart from a running batch.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <vector>

#include "plugin/bridge/internal/handle_table.h"
#include "plugin/bridge/item_data_copier.h"
#include "plugin/foundation/errors/optional.h"
#include "plugin/foundation/threads/canceller.h"
#include "plugin/items/item_writer.h"
#include "plugin/items/link_resolver.h"
#include "plugin/streams/random_access_output_stream.h"
#include "plugin/values/item_uid.h"

namespace AppBackup::Detail {

// An item's writer: owned by the item's one record until a postponed record of the same item
// needs it too, and only then shared. Most items never wait, and a shared pointer's control block
// for each of them cost the worker an allocation and two atomic counts.
class ItemWriterHold {
 public:
  ItemWriterHold() = default;
  explicit ItemWriterHold(std::unique_ptr<ItemWriter> writer) : alone_(std::move(writer)) {}
  explicit ItemWriterHold(std::shared_ptr<ItemWriter> writer) : shared_(std::move(writer)) {}

  ItemWriter* operator->() const { return alone_ != nullptr ? alone_.get() : shared_.get(); }
  ItemWriter* get() const { return operator->(); }
  // Shared ownership, from here on.
  const std::shared_ptr<ItemWriter>& Shared() {
    if (alone_ != nullptr) shared_ = std::move(alone_);
    return shared_;
  }

 private:
  std::unique_ptr<ItemWriter> alone_;
  std::shared_ptr<ItemWriter> shared_;
};

// An item open for writing.
struct OpenedItem {
  // A second record of the item, sharing its writer with this one.
  OpenedItem Share() {
    return {ItemWriterHold(writer.Shared()), backup_time, parent_handle, defer_while_blobs_open};
  }

  ItemWriterHold writer;
  std::int64_t backup_time = 0;                 // the uid's as created; 0 for a storage root
  Core::Optional<std::uint64_t> parent_handle;  // empty for a storage root
  bool defer_while_blobs_open = false;          // the storage's flag, inherited by children
};

// An item whose closing or references wait until no blob of the session is open.
struct PostponedItem : OpenedItem {
  PostponedItem() = default;
  explicit PostponedItem(OpenedItem item) : OpenedItem(std::move(item)) {}

  bool close_pending = false;
  std::vector<ItemUid> pending_references;
  std::uint32_t postponed_children_count = 0;  // postponed descendants counted on this item
};

using PostponedTable = std::map<std::uint64_t, PostponedItem>;

// Raised by the canceller's notice: until then the check before each operation is one load
// instead of a call that takes the canceller's lock.
class CancelNotice final : public CancelCallback {
 public:
  void OnCancel() override { heard_.store(true, std::memory_order_release); }
  bool Heard() const { return heard_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> heard_{false};
};

// Whether a blob stream is random-access, asked of each stream class once: a storage hands out
// streams of one class, and a dynamic_cast per blob walks the class tree comparing names. The
// base's place in an object of a given class is fixed, so the cast is kept as an offset.
class StreamKindCache {
 public:
  // `stream` as its random-access base; null when it has none.
  RandomAccessOutputStream* AsRandomAccess(OutputStream& stream) {
    const std::type_info& type = typeid(stream);
    if (type_ == nullptr || *type_ != type) {
      auto* random = dynamic_cast<RandomAccessOutputStream*>(&stream);
      type_ = &type;
      offset_ = random == nullptr ? kNone
                                  : reinterpret_cast<const char*>(random) -
                                        reinterpret_cast<const char*>(&stream);
    }
    if (offset_ == kNone) return nullptr;
    return reinterpret_cast<RandomAccessOutputStream*>(reinterpret_cast<char*>(&stream) + offset_);
  }

 private:
  static constexpr std::ptrdiff_t kNone = PTRDIFF_MIN;
  const std::type_info* type_ = nullptr;  // of the last stream asked about
  std::ptrdiff_t offset_ = kNone;         // of its random-access base; kNone: it has none
};

struct WriteSessionState {
  WriteSessionState(std::shared_ptr<Canceller> canceller_in,
                    std::shared_ptr<LinkResolver> resolver_in,
                    std::shared_ptr<ItemDataCopier> copier_in)
      : canceller(std::move(canceller_in)),
        cancel_registration(canceller->RegisterCallback(cancel_notice)),
        resolver(std::move(resolver_in)),
        copier(std::move(copier_in)) {}

  // Throws 0x4000f at `site` once the session's canceller is cancelled.
  void CheckCancelled(const Common::LineTag& site) const {
    if (cancel_notice->Heard()) canceller->CheckCancelled(site);
  }

  // Enters a storage root; a handle in use is replaced.
  void InsertRoot(std::uint64_t handle, std::unique_ptr<ItemWriter> writer, bool defer) {
    OpenedItem item{ItemWriterHold(std::move(writer)), 0, {}, defer};
    std::lock_guard guard(tables_mutex);
    opened_items.Assign(handle, std::move(item));
  }

  std::atomic<std::int32_t> open{1};  // 1 until finished; changed from 1 to 0 once
  std::shared_ptr<Canceller> canceller;
  std::shared_ptr<CancelNotice> cancel_notice = std::make_shared<CancelNotice>();
  CancelRegistration cancel_registration;
  std::shared_ptr<LinkResolver> resolver;
  std::shared_ptr<ItemDataCopier> copier;  // null: references are added as references

  std::mutex tables_mutex;
  HandleTable<OpenedItem> opened_items;
  HandleTable<std::unique_ptr<RandomAccessOutputStream>> output_streams;
  std::uint64_t open_blob_count = 0;
  PostponedTable postponed_data;
  StreamKindCache stream_kinds;
};

}  // namespace AppBackup::Detail
