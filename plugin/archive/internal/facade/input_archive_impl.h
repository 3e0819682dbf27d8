// `InputArchiveImpl`: the public face of an archive opened only for reading. It owns the two
// archive streams, reads the stored options through the reader its opener hands in, builds the
// reading engine over the streams' files, runs the check of an interrupted last session (when it
// has the data stream) and answers the public operations for the archive root: reads go to the
// engine and its items, every change is refused with 0x1703E9. Invalidations the check makes stay
// in memory for the face's lifetime. One thread at a time, as the engine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "plugin/archive/archive_item.h"
#include "plugin/archive/block/archive_stream.h"
#include "plugin/archive/internal/read/ri_files_input_archive.h"
#include "plugin/archive/internal/write/output_archive.h"

namespace ArchiveApi {

// The stored options of the metadata stream; its errors propagate.
using ArchiveOptionsReader = std::function<std::shared_ptr<ArchiveOptions>(Stream& metadata)>;
// The enumerator of no attributes the root answers.
using EmptyAttributeEnumeratorMaker = std::function<std::unique_ptr<AttributeEnumerator>()>;
// The slices over the root's sub-items.
using SliceEnumeratorMaker = std::function<std::unique_ptr<ItemEnumerator>(
    std::unique_ptr<ItemEnumerator> subitems, RiFilesInputArchive& engine)>;

class InputArchiveImpl : public Archive {
 public:
  // `data` may be null. A maker left empty makes its operation 0x4000e (not supported).
  InputArchiveImpl(std::unique_ptr<Stream> metadata, std::unique_ptr<Stream> data,
                   const ArchiveOptionsReader& read_options,
                   EmptyAttributeEnumeratorMaker empty_attributes = {},
                   SliceEnumeratorMaker slices = {});
  ~InputArchiveImpl() override;
  InputArchiveImpl(const InputArchiveImpl&) = delete;
  InputArchiveImpl& operator=(const InputArchiveImpl&) = delete;

  uint64_t GetId() override { return kItemIdRoot; }
  std::unique_ptr<Item> CreateSubitem() override;
  std::unique_ptr<Item> CreateLinkedSubitem(uint64_t linked_item_id, uint16_t policy) override;
  std::unique_ptr<Item> GetLinkedItem(uint16_t policy) override;
  std::unique_ptr<Item> GetRootLinkedItem() override;
  std::unique_ptr<Item> FindSubitem(uint64_t id) override;
  std::unique_ptr<ItemEnumerator> EnumLinkedFromItems(uint16_t policy,
                                                      bool skip_invalidated) override;
  std::unique_ptr<ItemEnumerator> EnumLinkedToItems(uint16_t policy,
                                                    bool skip_invalidated) override;
  void WriteAttribute(uint32_t id, uint32_t kind, const void* data, uint32_t length) override;
  void DeriveNonresidentAttributes(Item& source) override;
  void ResetAttribute(uint32_t id, uint32_t kind) override;
  void AppendAttribute(uint32_t id, uint32_t kind) override;
  uint64_t SetKeyPoint(uint64_t position) override;
  std::unique_ptr<ItemEnumerator> EnumSubitems() override;
  std::unique_ptr<AttributeEnumerator> EnumAttributes() override;
  void InvalidateItem() override;
  bool IsItemInvalidated() override { return false; }
  bool IsItemPartiallyBroken() override;
  void Close() override {}
  std::unique_ptr<Item> Clone() override;

  ArchiveOptions& GetOptions() override { return *options_; }
  void Save() override;
  // The root's first child; none when the root has no child.
  std::unique_ptr<Item> GetRootItem() override;
  void MemorizeItem(Item& item) override;
  std::unique_ptr<Item> GetMemorizedItem(uint64_t id) override;
  std::unique_ptr<ItemEnumerator> EnumSlices() override;
  std::recursive_mutex* GetMutex() override { return engine_->GetMutex(); }

  uint16_t GetFormatNumber();
  // Keeps the larger of the two.
  void RaiseFormatNumber(uint16_t format_number);
  uint64_t GetDataSize() { return engine_->GetDataSize(0); }
  RiFilesInputArchive& GetEngine() { return *engine_; }

 private:
  std::shared_ptr<InputItemImpl> Root();

  // Released in reverse: the engine first, the options last.
  std::shared_ptr<ArchiveOptions> options_;
  std::unique_ptr<Stream> metadata_;
  std::unique_ptr<Stream> data_;
  OutputInvalidateSuppImpl invalidated_;
  std::unique_ptr<RiFilesInputArchive> engine_;
  EmptyAttributeEnumeratorMaker empty_attributes_;
  SliceEnumeratorMaker slices_;
};

}  // namespace ArchiveApi
