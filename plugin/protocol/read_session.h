// `AppBackup::ReadSession`: the read side of an open archive session, to which the session bridge
// forwards its view and blob operations. Views and open blobs are named by 64-bit handles the
// read session draws from the bridge's handle generator; a handle it does not know raises
// 0x15d001f, any operation after `Close` 0x15d0015. The slot order is a contract.
//
// Any thread may call any operation; `Close` ends the session once and drops every view and blob
// it still holds. Failures are thrown `Common::Error`s.
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/foundation/text/buffer.h"
#include "plugin/protocol/item_data.h"
#include "plugin/values/item_query.h"

namespace AppBackup {

class ReadSession {
 public:
  // Selects the items; returns the view's handle.
  virtual std::uint64_t OpenView(const ItemSelection& selection) = 0;
  // Replaces `frame` with at most `max_count` records; an empty frame ends the view.
  virtual void ReadNextFrame(std::uint64_t view, std::uint32_t max_count, ItemDataFrame& frame) = 0;
  virtual void CancelView(std::uint64_t view) = 0;
  // Unknown handles are no error. Blobs opened through the view stay open.
  virtual void CloseView(std::uint64_t view) = 0;
  // A blob of an item the view handed out (`item_key` is its `ItemData::Key`); returns its handle.
  virtual std::uint64_t OpenBlob(std::uint64_t view, std::uint64_t item_key, std::uint8_t tag) = 0;
  // Up to `size` bytes from the blob's position, which advances.
  virtual std::unique_ptr<Buffer> ReadNextBlock(std::uint64_t blob, std::uint64_t size) = 0;
  // Up to `size` bytes at `position`; with `sequential` the blob's position moves there first
  // and ends after the bytes read, otherwise it stays.
  virtual std::unique_ptr<Buffer> ReadBlock(std::uint64_t blob, std::uint64_t position,
                                            std::uint64_t size, bool sequential) = 0;
  // Unknown handles are no error.
  virtual void CloseBlob(std::uint64_t blob) = 0;
  // A second call does nothing.
  virtual void Close() = 0;
  virtual ~ReadSession() = default;
};

}  // namespace AppBackup
