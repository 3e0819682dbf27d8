// What the writing side asks of the archive it continues and of that archive's items. An output
// archive always continues one: a new archive continues an empty one (`EmptyInputArchive` of the
// test support; the reading side's archive otherwise). Items are shared; the archive keeps them
// alive while the caller holds them. Used by the one thread that writes the output archive; errors
// of the reading side pass through as thrown `Common::Error`.
#pragma once

#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "plugin/archive/block/hash_data.h"
#include "plugin/archive/block/input_stream_manager.h"
#include "plugin/archive/block/key_value_storage.h"
#include "plugin/archive/internal/model/input_children.h"
#include "plugin/archive/internal/model/item_support.h"
#include "plugin/archive/internal/model/session_item_tree.h"

namespace ArchiveApi {

// The reading side's (internal/read/input_session.h, invalidation.h), named here only.
enum class SessionLoad : uint32_t;
class InvalidateItemsSupp;

// Where an item's record lies: the metadata block's offset and the offset inside it; all ones
// when unknown.
struct TinyPosition {
  uint64_t block_offset = kInvalidBlockOffset;
  uint32_t offset = kInvalidOffsetInBlock;
};

class LinkHelper {
 public:
  virtual ~LinkHelper() = default;
  virtual bool IsNewItem(uint64_t item_id) = 0;
  virtual TinyPosition ToTiny(uint64_t item_id) = 0;
};

inline constexpr size_t kResidentHeaderBytes = 6;
// An item record's hash location: u32 offset in its unit, this when the item has no hashes,
// else followed by the unit's u64 offset and u32 size.
inline constexpr uint32_t kNoHashLocation = 0xFFFFFFFF;
inline constexpr uint32_t kHashUnitBytes = 12;
// Records up to this size (names, numbers) are kept inside the record: items are read and copied
// by the million, and a heap block for each value led the profile.
inline constexpr size_t kResidentInlineBytes = 40;
// One resident attribute as stored: u32 id, u16 size, then the value.
using ResidentRecord = boost::container::small_vector<uint8_t, kResidentInlineBytes>;
// The attribute id bit of a resident value stored once in the properties under its MD5 key.
inline constexpr uint32_t kDeduplicatedResident = 0x800000;  // `DEDUBLICATED_RESIDENT`

class InputItem : public ChildrenReceiver {
 public:
  virtual uint64_t GetParentId() = 0;
  // Unchanged while the item lives: an output item continuing it shares the list.
  virtual const std::vector<ResidentRecord>& GetResidentAttributes() = 0;
  // Loads the records on first use.
  virtual const NonresidentAttributes& GetNonresidentAttributes() = 0;
  // A mark at the stored hash record, or none.
  virtual std::unique_ptr<Mark> GetHashMark() = 0;
  // False without a stored hash record.
  virtual bool GetNonresidentHashLocation(uint64_t& position, uint32_t& raw_size) = 0;
  virtual bool IsHashAvailable() = 0;
  // The block hashes of one attribute, or none.
  virtual const HashDataInfo* FindAttributeHash(uint32_t attribute_id) = 0;
  // A mark at the start of one hash block of the stored data, or none.
  virtual std::unique_ptr<Mark> GetNonresidentMark(uint32_t attribute_id, uint32_t block_index) = 0;
  virtual bool HasChildAt(const ChildPosition& position) = 0;
  virtual std::shared_ptr<InputItem> GetLinkedItem(uint16_t policy) = 0;
  // True when an attribute was cut back to fewer parts, or the item itself is broken.
  virtual bool IsPartiallyBroken() = 0;
};

class InputArchive {
 public:
  virtual ~InputArchive() = default;
  // `SF_*` of the newest session: 1 for an archive without sessions.
  virtual SessionLoad GetPreloadSessionResult() = 0;
  virtual uint64_t GetLastItemId() = 0;
  // The last item id of the session before a broken newest one.
  virtual uint64_t GetBrokenSessionLastItemId() = 0;
  // 0 intact, 1 cut tail dropped, 2 damaged unit inside the metadata, 3 damaged last unit.
  virtual uint32_t GetTailState() = 0;
  // The end of the readable metadata.
  virtual uint64_t GetMetadataEnd() = 0;
  virtual uint64_t GetDataSize(uint32_t data_kind) = 0;
  virtual std::shared_ptr<SerializableOptimizedKeyValueStorage> GetKeyValueStorage() = 0;
  // None for an archive without streams.
  virtual InputStreamManager* GetInputMetadataStreamManager() = 0;
  virtual InputStreamManager* GetInputDataStreamManager() = 0;
  virtual LinkHelper& GetLinkSupport() = 0;
  virtual InvalidateItemsSupp& GetInvalidateSupp() = 0;
  virtual uint8_t IsItemInvalidated(uint64_t item_id) = 0;
  // `parent_id` all ones: not given. None when the archive has no such item.
  virtual std::shared_ptr<InputItem> GetItem(uint64_t item_id, uint64_t parent_id) = 0;
  virtual std::shared_ptr<InputItem> FindLoadedItem(uint64_t item_id) = 0;
  // The item read from its stored record, looked for under its parent when nobody has read it;
  // an archive that only serves items by id answers `GetItem`.
  virtual std::shared_ptr<InputItem> FindStoredItem(uint64_t item_id) {
    return GetItem(item_id, kNoItemId);
  }
  // Opens the child at `position` of `parent`.
  virtual std::shared_ptr<InputItem> OpenChild(InputItem& parent,
                                               const ChildPosition& position) = 0;
  // The ids the newest session records under `item_id`.
  virtual std::unique_ptr<ItemIdEnumerator> CreateItemIdSetEnumerator(uint64_t item_id) = 0;
  virtual uint64_t GetNextSliceId(uint64_t slice_id) = 0;
  virtual uint64_t GetPrevSliceId(uint64_t slice_id) = 0;
  // Items linked from `item_id` by `policy`.
  virtual std::unique_ptr<ItemIdEnumerator> EnumLinkedFromItems(uint64_t item_id, uint16_t policy,
                                                                bool last) = 0;
  virtual std::recursive_mutex* GetMutex() = 0;
};

}  // namespace ArchiveApi
