// Recording storages for tests of the write path: storage writers whose root item writers, and
// every writer and blob stream below them, note each call as one line of a shared log, e.g.
// "CreateChild /a rank 1", "WriteProperties /a rank 0", "CreateBlob /a tag 2", "Write /a#2 abc",
// "Close /a". A hook sees each line before it is noted: tests hold the writing thread there or
// make the call fail.
//
//   RecordingStorages storages;
//   storages.Add(u"Deferring", {.DeferWhileBlobsOpen = 1});
//   auto factory = storages.MakeFactory(nullptr);  // the real composed factory over them
//
// The log takes calls from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "plugin/bridge/write_session.h"
#include "plugin/items/item_storage.h"
#include "plugin/items/link_resolver.h"
#include "plugin/items/storage_candidate.h"

namespace AppBackup::testing {

class CallLog {
 public:
  // Runs the hook, then notes the line; a hook that throws keeps the line out of the log.
  void Note(const std::string& line);
  std::vector<std::string> Lines() const;
  // The noted lines that start with `prefix`.
  std::vector<std::string> LinesStartingWith(const std::string& prefix) const;
  void Clear();
  void SetHook(std::function<void(const std::string&)> hook);
  // A hook that fails the call whose line starts with `prefix` with 0x15d0130.
  void FailOn(const std::string& prefix);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::function<void(const std::string&)> hook_;
};

// The root writer of a recording storage; its children and blob streams log alike. Blob contents
// are kept by "<path>#<tag>" in `blobs`.
std::unique_ptr<ItemWriter> CreateRecordingItemWriter(
    std::shared_ptr<CallLog> log, std::u16string path,
    std::shared_ptr<std::map<std::string, std::string>> blobs);

class RecordingStorageWriter : public BaseItemStorageWriter {
 public:
  RecordingStorageWriter(std::u16string name, std::shared_ptr<CallLog> log,
                         std::shared_ptr<std::map<std::string, std::string>> blobs)
      : name_(std::move(name)), log_(std::move(log)), blobs_(std::move(blobs)) {}

  // Logs "OpenRoot <name>"; the root's path is "/<name>".
  std::unique_ptr<ItemWriter> OpenRoot(PropertyMapHolder root_properties,
                                       std::shared_ptr<LinkResolver> resolver) override;
  void SetWriteSpeed(std::uint32_t limit) override;
  void SetWriteSpeedPercent(std::uint32_t percent) override;
  void RemoveItems(const ChainMap& chains, std::shared_ptr<PropertyNameEncoder> encoder) override;
  void Save() override {}
  bool Close(std::uint8_t) override { return true; }

 private:
  std::u16string name_;
  std::shared_ptr<CallLog> log_;
  std::shared_ptr<std::map<std::string, std::string>> blobs_;
};

class RecordingStorages {
 public:
  void Add(const std::u16string& name, StorageProperties properties);
  std::unique_ptr<StorageWriterFactory> MakeFactory(std::shared_ptr<LinkResolver> resolver) const;

  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<std::map<std::string, std::string>> blobs =
      std::make_shared<std::map<std::string, std::string>>();

 private:
  std::map<std::u16string, std::shared_ptr<ItemStorageWriter>> writers_;
  std::map<std::u16string, StorageProperties> properties_;
};

}  // namespace AppBackup::testing
