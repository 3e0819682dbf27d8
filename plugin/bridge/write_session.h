// The write side behind a session's bridge. `WriteSession` takes the client's write road: the
// root item of a storage, opened at once on the caller's thread, and batches of item and blob
// operations, run later in posting order. `StorageWriterFactory` opens the storages' root item
// writers by name and tells each storage's flags. Slot orders are contracts.
//
// Failures are thrown `Common::Error`s. A finished write session throws 0x15d0015 "The object is
// invalid." from every operation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "plugin/items/item_reader.h"
#include "plugin/items/item_writer.h"
#include "plugin/items/storage_candidate.h"
#include "plugin/protocol/write_operations_batch.h"

namespace AppBackup {

class WriteSession {
 public:
  // Opens the storage's root under the client's `item_handle`; a handle in use is replaced.
  virtual void OpenStorageItem(const std::u16string& storage_name, std::uint64_t item_handle,
                               PropertyMapHolder root_properties) = 0;
  // Takes the batch over; waits while the queue of batches is full. A batch that failed earlier
  // is reported here instead of queueing.
  virtual void PostBatch(std::unique_ptr<WriteOperationsBatch> batch) = 0;
  virtual void SetWriteSpeed(std::uint32_t value) = 0;
  virtual void SetWriteSpeedPercent(std::uint32_t value) = 0;
  // Waits for the posted batches; fails (and stays open) when one failed or anything is open.
  virtual void Close() = 0;
  virtual ~WriteSession() = default;
};

class StorageWriterFactory {
 public:
  virtual std::unique_ptr<ItemWriter> CreateStorageWriter(const std::u16string& storage_name,
                                                          PropertyMapHolder root_properties) = 0;
  virtual StorageProperties GetStorageProperties(const std::u16string& storage_name) = 0;
  virtual void SetWriteSpeed(std::uint32_t value) = 0;
  virtual void SetWriteSpeedPercent(std::uint32_t value) = 0;
  virtual ~StorageWriterFactory() = default;
};

}  // namespace AppBackup
