// The session bridge: the one object through which a client archive session reaches the
// storages of its archive. `BlobStorageBridge` reads blobs of open views, `ItemStorageBridge` adds
// the views and the write road (a storage's root item, then frames of operations), and
// `ArchiveSessionBridge` opens, cancels, closes and maintains the whole session. The slot order
// is the bridge's contract with the client side and only grows at the end.
//
// The bridge is shared by reference count between the session, its readers and open blob
// streams. Failures are thrown `Common::Error`s. `Cancel` may come from any thread; the rest is
// serialised by the client side.
//
//   // A storage's root written (mode 1 appends a backup), then read back (mode 0):
//   bridge->Open(u"archive", 1, options);
//   bridge->OpenStorageItem(u"SqliteRanked", root_handle, root_properties);
//   bridge->PostBatch(std::move(batch));  // CreateItem under root_handle, ..., CloseItem
//   bridge->Close(true);                   // the storages save and the place commits
//   bridge->Open(u"archive", 0, options);
//   const std::uint64_t view = bridge->OpenView(selection);  // e.g. the root's children
//   std::vector<ItemData> frame;
//   bridge->ReadNextFrame(view, 1000, frame);  // until a frame comes back empty
//   bridge->CloseView(view);
//   bridge->Close(false);
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "plugin/foundation/text/buffer.h"
#include "plugin/items/archive_session_options.h"
#include "plugin/items/item_reader.h"
#include "plugin/items/item_storage.h"
#include "plugin/protocol/write_operations_batch.h"
#include "plugin/values/item_query.h"

namespace AppBackup {

// One item record of a read frame; defined with the read session.
struct ItemData;

class BlobStorageBridge {
 public:
  // A blob of an item of an open view; returns its handle.
  virtual std::uint64_t OpenBlob(std::uint64_t view, std::uint64_t item_key, std::uint8_t tag) = 0;
  // Up to `size` bytes from the blob's position, which advances; empty at the end.
  virtual std::unique_ptr<Buffer> ReadNextBlock(std::uint64_t blob, std::uint64_t size) = 0;
  // Up to `size` bytes at `position`; with `sequential` the blob's position moves there first.
  virtual std::unique_ptr<Buffer> ReadBlock(std::uint64_t blob, std::uint64_t position,
                                            std::uint64_t size, bool sequential) = 0;
  virtual void CloseBlob(std::uint64_t blob) = 0;
  virtual ~BlobStorageBridge() = default;
};

class ItemStorageBridge : public BlobStorageBridge {
 public:
  // Opens a view of the selection; returns its handle.
  virtual std::uint64_t OpenView(const ItemSelection& selection) = 0;
  // Replaces `frame` with at most `max_count` records; an empty frame ends the view.
  virtual void ReadNextFrame(std::uint64_t view, std::uint32_t max_count,
                             std::vector<ItemData>& frame) = 0;
  virtual void CancelView(std::uint64_t view) = 0;
  virtual void CloseView(std::uint64_t view) = 0;
  // Opens the root item of the named storage for writing under the client's `handle`.
  virtual void OpenStorageItem(const std::u16string& storage_name, std::uint64_t handle,
                               PropertyMapHolder storage_properties) = 0;
  // Takes one frame and applies it to the storages, in the order of its operations.
  virtual void PostBatch(std::unique_ptr<WriteOperationsBatch> batch) = 0;
};

class ArchiveSessionBridge : public ItemStorageBridge {
 public:
  // Opens the storages and the read and write sessions; called once.
  virtual void Open(const std::u16string& archive_name, std::uint32_t mode,
                    ArchiveSessionOptions& options) = 0;
  virtual void Cancel() = 0;
  virtual void Close(bool commit) = 0;
  virtual void DeleteRoots(std::uint64_t low_backup_time, std::uint64_t high_backup_time) = 0;
  virtual ChainMap GetDeletableVersions(const std::set<std::uint64_t>& versions) = 0;
  virtual void DeleteItems(const std::set<std::uint64_t>& versions) = 0;
  // True when the check ran.
  virtual bool CheckItems(const std::set<std::uint64_t>& versions, ItemCheckControl& control) = 0;
  virtual bool Check(ItemCheckControl& control) = 0;
  // True when the replication ran; the arguments pass through to the storage reader.
  virtual bool ReplicateItems(const ChainMap& chains, ItemStorageWriter& target,
                              ItemCheckControl& control) = 0;
  virtual void SetWriteSpeed(std::uint32_t limit) = 0;
  virtual void SetWriteSpeedPercent(std::uint32_t percent) = 0;
  // Empty for every storage of this system.
  virtual std::shared_ptr<ItemStorageInfo> GetSingleStorageInfo() = 0;
};

// A bridge that sends frames ahead by itself also implements this; the client then hands each
// frame over at once and completes it, by number and in order, on its frame worker.
class PrefetchingWriteOperationsBatchSender {
 public:
  // May take the frame; what it leaves is dropped. Returns the frame's number.
  virtual std::uint64_t HandOverBatch(std::unique_ptr<WriteOperationsBatch>& batch) = 0;
  virtual void CompleteBatch(std::uint64_t number) = 0;
  virtual ~PrefetchingWriteOperationsBatchSender() = default;
};

}  // namespace AppBackup
