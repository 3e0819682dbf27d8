// What a new archive continues: no sessions (preload result 1), last item id 0, empty key-value
// storage, tail state 0, metadata end 0, no stream managers, and a root item (id 0) without
// attributes or children. Every other id is unknown. One thread at a time.
#pragma once

#include <memory>

#include "plugin/archive/input_archive.h"

namespace archive_testing {

class EmptyInputArchive : public ArchiveApi::InputArchive {
 public:
  EmptyInputArchive();

  ArchiveApi::SessionLoad GetPreloadSessionResult() override {
    return ArchiveApi::SessionLoad::kNoSession;
  }
  uint64_t GetLastItemId() override { return 0; }
  uint64_t GetBrokenSessionLastItemId() override { return 0; }
  uint32_t GetTailState() override { return 0; }
  uint64_t GetMetadataEnd() override { return 0; }
  uint64_t GetDataSize(uint32_t) override { return 0; }
  std::shared_ptr<ArchiveApi::SerializableOptimizedKeyValueStorage> GetKeyValueStorage() override {
    return storage_;
  }
  ArchiveApi::InputStreamManager* GetInputMetadataStreamManager() override { return nullptr; }
  ArchiveApi::InputStreamManager* GetInputDataStreamManager() override { return nullptr; }
  ArchiveApi::LinkHelper& GetLinkSupport() override;
  ArchiveApi::InvalidateItemsSupp& GetInvalidateSupp() override;
  uint8_t IsItemInvalidated(uint64_t) override { return 0; }
  std::shared_ptr<ArchiveApi::InputItem> GetItem(uint64_t item_id, uint64_t parent_id) override;
  std::shared_ptr<ArchiveApi::InputItem> FindLoadedItem(uint64_t item_id) override;
  std::shared_ptr<ArchiveApi::InputItem> OpenChild(ArchiveApi::InputItem& parent,
                                                   const ArchiveApi::ChildPosition&) override;
  std::unique_ptr<ArchiveApi::ItemIdEnumerator> CreateItemIdSetEnumerator(uint64_t) override;
  uint64_t GetNextSliceId(uint64_t) override { return 0; }
  uint64_t GetPrevSliceId(uint64_t) override { return 0; }
  std::unique_ptr<ArchiveApi::ItemIdEnumerator> EnumLinkedFromItems(uint64_t, uint16_t,
                                                                    bool) override;
  std::recursive_mutex* GetMutex() override { return &mutex_; }

 private:
  std::shared_ptr<ArchiveApi::SerializableOptimizedKeyValueStorage> storage_;
  std::shared_ptr<ArchiveApi::InputItem> root_;
  std::unique_ptr<ArchiveApi::LinkHelper> links_;
  std::unique_ptr<ArchiveApi::InvalidateItemsSupp> invalidation_;
  std::recursive_mutex mutex_;
};

}  // namespace archive_testing
