// `AppendArchiveImpl`: the public face of an archive opened for appending a session. It owns the
// two archive streams and the stored options, and opens the appending machinery (`AppendArchive`)
// only when an operation needs it; `Save` commits that session and lets it go, keeping the data
// size, so a later operation appends another session. Opening, saving and the data size are
// serialised by its own recursive mutex; item work goes to the archive's engines without it, one
// thread at a time (`GetMutex` hands out the reading engine's). Changes to the root itself are
// refused with 0x1703E9; errors of the engines propagate.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "plugin/archive/archive_item.h"
#include "plugin/archive/block/archive_stream.h"
#include "plugin/archive/internal/append/append_archive.h"

namespace ArchiveApi {

class AppendArchiveImpl : public Archive {
 public:
  // Reads the stored options (0x170404 for metadata without a session) and stores `save_mode`
  // in them; the streams are released when this throws.
  AppendArchiveImpl(std::unique_ptr<Stream> metadata, std::unique_ptr<Stream> data,
                    uint32_t save_mode,
                    OutputArchiveEnvironment environment = DefaultOutputArchiveEnvironment());
  // An open session is finished uncommitted.
  ~AppendArchiveImpl() override;
  AppendArchiveImpl(const AppendArchiveImpl&) = delete;
  AppendArchiveImpl& operator=(const AppendArchiveImpl&) = delete;

  uint64_t GetId() override { return kItemIdRoot; }
  // A sub-item of the root; the root stays in use until the returned face lets go.
  std::unique_ptr<Item> CreateSubitem() override;
  std::unique_ptr<Item> CreateLinkedSubitem(uint64_t linked_item_id, uint16_t policy) override;
  std::unique_ptr<Item> GetLinkedItem(uint16_t policy) override;
  std::unique_ptr<Item> GetRootLinkedItem() override;
  // A stored child of the root; none when there is no such child.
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
  // The stored children of the root that are not invalidated.
  std::unique_ptr<ItemEnumerator> EnumSubitems() override;
  std::unique_ptr<AttributeEnumerator> EnumAttributes() override;
  // Starts the new session.
  void InvalidateItem() override;
  bool IsItemInvalidated() override { return false; }
  bool IsItemPartiallyBroken() override;
  void Close() override { Save(); }
  std::unique_ptr<Item> Clone() override;

  // The stored options; the used size is `GetDataSize`.
  ArchiveOptions& GetOptions() override { return options_face_; }
  // Commits the open session, if any; nothing otherwise.
  void Save() override;
  std::unique_ptr<Item> GetRootItem() override;
  // An item the reading side has loaded is remembered by its stored position; any other must be
  // in use on the writing side (0x1703E9), and is remembered when its metadata is written.
  void MemorizeItem(Item& item) override;
  // None when nobody memorized the id and neither side holds it.
  std::unique_ptr<Item> GetMemorizedItem(uint64_t id) override;
  std::unique_ptr<ItemEnumerator> EnumSlices() override;
  std::recursive_mutex* GetMutex() override;

  // The open session's data size, else the one kept at the last save; the first call opens the
  // archive, and all ones answers a failure to open it.
  uint64_t GetDataSize();

 private:
  class OptionsFace : public ArchiveOptionsDelegateHolder {
   public:
    OptionsFace(std::shared_ptr<ArchiveOptions> options, AppendArchiveImpl& archive)
        : ArchiveOptionsDelegateHolder(std::move(options)), archive_(archive) {}
    uint64_t GetUsedSize() override { return archive_.GetDataSize(); }

   private:
    AppendArchiveImpl& archive_;
  };

  AppendArchive& GetAppendArchive();
  // `linked_item_id` all ones: no link.
  std::unique_ptr<Item> NewRootChild(uint64_t linked_item_id);
  std::shared_ptr<InputItemImpl> InputRoot();

  std::shared_ptr<ArchiveOptions> options_;
  OptionsFace options_face_;
  std::unique_ptr<Stream> metadata_;
  std::unique_ptr<Stream> data_;
  OutputArchiveEnvironment environment_;
  std::recursive_mutex mutex_;
  std::unique_ptr<AppendArchive> append_;
  // Stored positions of memorized items the reading side had loaded; they live as long as the
  // session they were memorized in.
  std::map<uint64_t, StreamPosition> memorized_input_;
  uint64_t data_size_ = ~uint64_t{0};
};

// Takes both streams; they are destroyed when the archive cannot be built.
std::unique_ptr<AppendArchiveImpl> OpenAppendArchive(std::unique_ptr<Stream> metadata,
                                                     std::unique_ptr<Stream> data,
                                                     uint32_t save_mode);

}  // namespace ArchiveApi
