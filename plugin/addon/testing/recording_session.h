// Test support: an archive session and item writers that note every write as a line of a journal
// instead of storing it, so tests compare the written tree, its property values and the order of
// closes as text. One journal per session; no locking (one thread at a time).
//
//   create Session/cPanel rank=1 type=0x4 time=1700000000
//   props Session/cPanel @1 Instance=u"cPanel" JSON=bytes[120]
//   close Session/cPanel
//
// A writer destroyed without `Close` notes "release <path>"; the root's path is "root".
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "plugin/client/archive_session.h"
#include "plugin/items/item_writer.h"

namespace AppBackup::testing {

struct WriteJournal {
  std::vector<std::string> lines;
  // Every `WriteProperties` call's map, by item path, in call order.
  std::vector<std::pair<std::string, PropertyMapHolder>> properties;

  std::string Text() const;  // the lines, each ended by "\n"
  // The maps written for `path`, merged in call order; empty when there were none.
  PropertyMap PropertiesOf(const std::string& path) const;
};

// A value as the journal shows it: numbers in decimal, u"..." UTF-16 texts, "..." UTF-8 texts,
// bytes[N], guid, true or false.
std::string DescribeValue(const PropertyValueType& value);

// The root item writer of a tree whose items are named below `path` ("" for the root itself).
std::unique_ptr<ItemWriter> CreateRecordingItemWriter(std::shared_ptr<WriteJournal> journal,
                                                      std::string path);

class RecordingSession : public ArchiveSession {
 public:
  explicit RecordingSession(std::shared_ptr<WriteJournal> journal,
                            ArchiveSessionOptions options = {})
      : journal_(std::move(journal)), options_(std::move(options)) {}
  ~RecordingSession() override;

  // Fault switch: `CreateItemWriter` throws this error when it has a code.
  Common::Error fail_create_item_writer;
  // What `SelectItems` lists, whatever it is asked: the items the archive holds already.
  std::vector<ItemUid> stored;

  std::unique_ptr<ItemWriter> CreateItemWriter(
      const std::u16string& storage_name, const PropertyMapHolder& storage_properties) override;
  void Close() override;
  void Cancel() override;
  const ArchiveSessionOptions& GetOptions() const override { return options_; }

  std::unique_ptr<ItemsReader> SelectItems(const ItemSelection& selection) override;
  // Not used by snapshots: each raises 0x15d0016.
  ChainMap GetDeletableVersions(const std::set<std::uint64_t>& versions) override;
  void DeleteItems(const std::set<std::uint64_t>& versions) override;
  bool CheckItems(const std::set<std::uint64_t>& versions, ItemCheckControl& control) override;
  bool Check(ItemCheckControl& control) override;
  bool ReplicateItems(const ChainMap& chains, ItemStorageWriter& target,
                      ItemCheckControl& control) override;
  void SetWriteSpeed(std::uint32_t limit) override;
  void SetWriteSpeedPercent(std::uint32_t percent) override;
  Concurrency::DataProcessing::Environment* GetPipeline() override;
  std::shared_ptr<ItemStorageInfo> GetSingleStorageInfo() override;

 private:
  std::shared_ptr<WriteJournal> journal_;
  ArchiveSessionOptions options_;
  bool closed_ = false;
};

}  // namespace AppBackup::testing
