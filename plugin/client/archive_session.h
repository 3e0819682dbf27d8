// `AppBackup::ArchiveSession`: what a caller of the archive stack holds for one open archive. It
// reads items back (`SelectItems`), writes a storage's tree (`CreateItemWriter`), forwards the
// maintenance operations to its session bridge, and ends with `Close`, which commits once.
// Destroying a session that was not closed closes the bridge without commit.
//
// Every operation but `Cancel` and `GetSingleStorageInfo` raises 0x15d0015 once the session is
// closed; checked operations raise 0x4000f once it is cancelled. `Cancel` may come from any
// thread; the rest is one thread at a time. Failures are thrown `Common::Error`s.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "plugin/async/data_processing_environment.h"
#include "plugin/items/archive_session_options.h"
#include "plugin/items/item_storage.h"
#include "plugin/items/item_writer.h"
#include "plugin/protocol/simple_items_reader.h"
#include "plugin/values/item_query.h"

namespace AppBackup {

inline constexpr std::uint32_t kReadOnlyArchiveErrorCode = 0x15E0006;

class ArchiveSession {
 public:
  // A reader over frames of the "RestoreItemsFrameSize" option (1000 by default).
  virtual std::unique_ptr<ItemsReader> SelectItems(const ItemSelection& selection) = 0;
  // The root item of the named storage; 0x15E0006 in a read-only session.
  virtual std::unique_ptr<ItemWriter> CreateItemWriter(
      const std::u16string& storage_name, const PropertyMapHolder& storage_properties) = 0;
  virtual ChainMap GetDeletableVersions(const std::set<std::uint64_t>& versions) = 0;
  virtual void DeleteItems(const std::set<std::uint64_t>& versions) = 0;
  virtual bool CheckItems(const std::set<std::uint64_t>& versions, ItemCheckControl& control) = 0;
  virtual bool Check(ItemCheckControl& control) = 0;
  virtual bool ReplicateItems(const ChainMap& chains, ItemStorageWriter& target,
                              ItemCheckControl& control) = 0;
  virtual void SetWriteSpeed(std::uint32_t limit) = 0;
  virtual void SetWriteSpeedPercent(std::uint32_t percent) = 0;
  // Cancels the session, its write session and the bridge.
  virtual void Cancel() = 0;
  // Sends what is pending and commits. A failure before the commit leaves the session open.
  virtual void Close() = 0;
  virtual const ArchiveSessionOptions& GetOptions() const = 0;
  // Built on first use and kept (a failure too); valid while the session lives.
  virtual Concurrency::DataProcessing::Environment* GetPipeline() = 0;
  virtual std::shared_ptr<ItemStorageInfo> GetSingleStorageInfo() = 0;
  virtual ~ArchiveSession() = default;
};

}  // namespace AppBackup
