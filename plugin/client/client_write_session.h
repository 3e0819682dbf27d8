// `AppBackup::ClientWriteSession`: the write side that a client archive session shares with its
// item writers and blob streams. Every call names an item or blob by the 64-bit handle the session
// gave out (items and blobs draw from one sequence starting at 1) and becomes one operation on its
// way to the bridge; `Close` commits the whole session once.
//
// Expected order: `OpenStorageItem` first; an item's operations between its creation and its
// `CloseItem`; a blob's appends, truncations and close between its `CreateBlob` and `CloseBlob`;
// `Close` last. Calls may come from several threads; `Cancel` from any thread at any time.
// Failures are thrown `Common::Error`s; a failure of background work is thrown by the next call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "plugin/foundation/text/buffer.h"
#include "plugin/items/item_reader.h"
#include "plugin/items/item_writer.h"
#include "plugin/values/item_uid.h"

namespace AppBackup {

class ClientWriteSession {
 public:
  // The root item of the named storage; returns its handle.
  virtual std::uint64_t OpenStorageItem(const std::u16string& storage_name,
                                        PropertyMapHolder storage_properties) = 0;
  // A child of `parent`; `referenced` for a child that other items may refer to.
  virtual std::uint64_t CreateItem(std::uint64_t parent, std::uint32_t rank, const ItemUid& uid,
                                   bool referenced) = 0;
  virtual void RemoveChild(std::uint64_t item, const std::u16string& name) = 0;
  virtual void CreateReference(std::uint64_t item, const ItemUid& target) = 0;
  virtual void WriteProperties(std::uint64_t item, std::uint32_t rank,
                               PropertyMapHolder properties) = 0;
  // The item is applied closed only after its operations and its children.
  virtual void CloseItem(std::uint64_t item, bool commit) = 0;
  // A blob of `item` written piecewise; returns its handle.
  virtual std::uint64_t CreateBlob(std::uint64_t item, const BlockInfo& identity) = 0;
  // `sequential`: a write at the stream position `offset`; otherwise a positional write.
  virtual void AppendBlob(std::uint64_t blob, std::uint64_t offset, std::unique_ptr<Buffer> data,
                          bool sequential) = 0;
  virtual void TruncateBlob(std::uint64_t blob, std::uint64_t size) = 0;
  virtual void CloseBlob(std::uint64_t blob, bool commit) = 0;
  // A whole child; its properties and blob buffer are taken out of the record.
  virtual void AddItem(std::uint64_t parent, ItemRecord& item) = 0;
  // A whole blob; its buffer is taken out of the record.
  virtual void AddBlob(std::uint64_t item, BlobRecord& blob) = 0;
  // Applies everything, posts the last frame and ends the session; fails when an item or a blob
  // is still open.
  virtual void Close() = 0;
  // Every later call fails with 0x4000f "Canceled."; returns at once.
  virtual void Cancel() = 0;
  virtual ~ClientWriteSession() = default;
};

}  // namespace AppBackup
