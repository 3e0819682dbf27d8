// `InputSession`: what one session of the metadata stream holds once loaded (`LoadSession`), and
// the linkage handlers of its link records. Large tables stay in the metadata stream as areas read
// on first use. A session is filled once and then only read, by one thread at a time.
//
// `LoadSession` reads records up to the one that ends the session and returns how it ended; every
// failure met while reading a record reaches the caller as 0x1703EE with the metadata position
// ("AbsoluteOffset", "Offset") and the original error as cause.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "plugin/archive/block/compressor_data_process.h"
#include "plugin/archive/block/input_stream_manager.h"
#include "plugin/archive/block/input_streams.h"
#include "plugin/archive/block/key_value_storage.h"
#include "plugin/archive/internal/model/session_item_tree.h"
#include "plugin/archive/internal/read/invalidation.h"

namespace ArchiveApi {

inline constexpr uint64_t kItemIdMax = ~uint64_t{0};
inline constexpr uint64_t kUnknownHighWaterMark = ~uint64_t{0};
inline constexpr uint32_t kHighWaterMarkKind = 3;
inline constexpr size_t kSessionInfoBytes = 48;
inline constexpr size_t kSessionHeaderBytes = 14;

enum class SessionLoad : uint32_t {
  kComplete = 0,     // ended with its finish record
  kNoSession = 1,    // the stream ended before a session header
  kUnfinished = 2,   // ended with tag 10 or 12, or the next session began
  kSkipped = 3,      // tag 11: the session is to be dropped
  kBroken = 4,       // the stream ended inside the session
  kUnsupported = 5,  // format number 0x300 or above
};

struct SessionHeader {
  uint16_t format_number = 0;
  uint64_t creation_time = 0;  // milliseconds since 1970; 0: no header
  int16_t time_zone_bias = 0;
  uint16_t flags = 0;
};

// A pair of a links record's pairs area: an item id, then the id of the item it links, 8 bytes
// each, little endian.
inline constexpr uint32_t kLinkedItemsBytes = 16;

struct LinkedPosition {
  uint64_t linked_item_id;
  StreamPosition position;
};

// One links record: four areas of the metadata stream, the offset tables cached on first use.
class LinkageHandler {
 public:
  using Area = std::optional<StreamPlainDataContainer>;
  LinkageHandler(uint64_t block_offset, Area pairs, Area reversed, Area positions, Area local)
      : block_offset_(block_offset),
        pairs_(pairs),
        reversed_(reversed),
        positions_(positions),
        local_(local) {}
  // Shares the areas, not the caches.
  std::unique_ptr<LinkageHandler> Copy() const;

  uint64_t GetLinkageAbsoluteBlockOffset() const { return block_offset_; }
  const Area& pairs() const { return pairs_; }
  const Area& reversed() const { return reversed_; }
  // The stored position of `item_id` in this handler; all ones when it has none.
  StreamPosition FindItemPosition(uint64_t item_id);
  // The linked item of the first pair of `item_id`.
  std::optional<uint64_t> FindLinkedItem(uint64_t item_id) const;

 private:
  struct Entry {
    uint64_t id;
    StreamPosition position;
  };
  void LoadTables();

  uint64_t block_offset_;  // also the base of local offsets
  Area pairs_;
  Area reversed_;
  Area positions_;
  Area local_;
  bool loaded_ = false;
  std::vector<Entry> position_table_;
  std::vector<Entry> local_table_;
};

class InputSession {
 public:
  InputSession();
  virtual ~InputSession() = default;

  const std::array<uint8_t, kSessionInfoBytes>& GetSessionInfoRecord() const { return info_; }
  const SessionHeader& GetSessionHeader() const { return header_; }
  bool HasHeader() const { return header_.creation_time != 0; }
  uint16_t GetFormatVersion() const { return header_.format_number; }
  uint64_t GetDataSize(uint32_t kind) const;
  void SubtractDataSize(uint32_t kind, uint32_t count);
  uint64_t GetLastItemId() const { return last_item_id_; }
  InvalidateItemsSupp& GetInvalidateSupp();
  std::shared_ptr<SerializableOptimizedKeyValueStorage> GetKeyValueStorage() const {
    return properties_;
  }
  const UnitInfoMap& GetUnitInfoMap() const { return unit_info_; }
  void CopyDataSizesFrom(const InputSession& other);
  // {size of kind 0, its growth, high-water mark growth} of the first merged session whose last
  // item id is above `item_id`; three zeros when none is.
  std::array<uint64_t, 3> FindSessionSizes(uint64_t item_id) const;
  // All ones when no handler of the kind lies after `block_offset`.
  uint64_t FindNextLinkageOffset(uint16_t kind, uint64_t block_offset) const;
  LinkageHandler* FindLinkageHandler(uint16_t kind, uint64_t block_offset) const;
  std::optional<LinkedPosition> FindLinkedPosition(uint16_t kind, uint64_t block_offset,
                                                   uint64_t item_id) const;

  // The session walk fixes these of an unfinished newest session.
  void SetLastItemId(uint64_t id) { last_item_id_ = id; }
  void SetCompletedInvalidations(int32_t count) { completed_ = count; }

  SessionItemTree& item_tree() { return item_tree_; }
  const StrategyList& strategies() const { return strategies_; }
  int32_t completed_invalidations() const { return completed_; }
  const AttributeCounts& attribute_counts() const { return attribute_counts_; }
  uint64_t high_water_mark() const { return high_water_mark_; }
  const std::map<uint16_t, std::deque<std::unique_ptr<LinkageHandler>>>& linkage() const {
    return linkage_;
  }

 private:
  friend class SessionLoader;
  friend void MergeSessionInto(InputSession& total, InputSession& session);

  uint64_t last_item_id_ = kItemIdMax;
  StrategyList strategies_;
  int32_t completed_ = -1;
  AttributeCounts attribute_counts_;
  std::unique_ptr<InputSessionInvalidateSupp> invalidate_supp_;
  std::map<uint16_t, std::deque<std::unique_ptr<LinkageHandler>>> linkage_;
  SessionItemTree item_tree_;
  SizeTable data_sizes_;
  UnitInfoMap unit_info_;
  std::map<uint64_t, std::pair<uint64_t, uint64_t>> session_sizes_;
  std::shared_ptr<SerializableOptimizedKeyValueStorage> properties_;
  uint64_t high_water_mark_ = kUnknownHighWaterMark;
  std::array<uint8_t, kSessionInfoBytes> info_{};
  SessionHeader header_;
};

// With `pin_budget`, the children parts filed under the root pin their slices' records, taking
// what they pin from it (slice_record_pin.h).
SessionLoad LoadSession(InputSession& session, SequenceInputStream& stream,
                        uint64_t* pin_budget = nullptr);

// The items whose links of `kind` in the links record at `block_offset` point to `item_id`,
// ascending; none when the record or the item is not there. Entries are read one at a time.
std::unique_ptr<ItemIdEnumerator> CreateLinkItemIdEnumerator(const InputSession& session,
                                                             uint16_t kind, uint64_t block_offset,
                                                             uint64_t item_id);

}  // namespace ArchiveApi
