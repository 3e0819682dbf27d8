// Small pieces the items of both sides share: the end mark that knows only a unit offset, the
// distance between two marks, the records of a nonresident attribute (parts and key points) and the
// link collector the metadata writer gathers one flush's links in. Plain objects, one thread at a
// time; wrong calls throw 0x1703E9, a part too long for its record 0x1703E8.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "plugin/archive/block/output_streams.h"

namespace ArchiveApi {

inline constexpr uint64_t kItemIdRoot = 0;                     // `ITEM_ID_ROOT`
inline constexpr uint64_t kNoItemId = ~uint64_t{0};            // `ITEM_ID_MAX`: no item
inline constexpr uint64_t kInvalidBlockOffset = ~uint64_t{0};  // `INVALID_BLOCK_OFFSET`
inline constexpr uint32_t kInvalidOffsetInBlock = ~uint32_t{0};
// Far deeper than any tree a backup saves (a path holds at most a few thousand names): a chain of
// children past it is damage, or a cycle that fresh copies of its items hide.
inline constexpr uint32_t kMaxItemTreeDepth = 200000;

// A mark at the start of the unit at a fixed offset: the end of a part whose last unit is known.
class EmulateEndMark : public Mark {
 public:
  explicit EmulateEndMark(uint64_t unit_offset) : unit_offset_(unit_offset) {}
  bool IsValid() override { return true; }
  uint64_t GetUnitOffset() override { return unit_offset_; }
  // Neither is known: 0x1703E9.
  uint32_t GetUnitSize() override;
  uint32_t GetOffsetInUnit() override;
  std::unique_ptr<Mark> Clone() override { return std::make_unique<EmulateEndMark>(unit_offset_); }

 private:
  uint64_t unit_offset_;
};

// Bytes of the unit stream from the start of `begin`'s unit to the start of `end`'s unit; both in
// one unit: that unit's size. Kept in 64 bits: a part that reuses data far behind can pass 4 GiB.
// An end before the begin is a safe assertion and answers all ones.
uint64_t GetMarkDistance(Mark* begin, Mark* end);

struct NonresidentPart {
  std::shared_ptr<Mark> begin;
  std::shared_ptr<Mark> end;  // none while the part is open
  uint32_t data_size = 0;     // attribute bytes the part holds
};

// The part's stream size as its 20-byte record holds it: 0x1703E8 when it does not fit 32 bits,
// so that no record understates the data a part keeps alive.
uint32_t GetPartSize(const NonresidentPart& part);

NonresidentPart MakeOpenNonresidentPart(std::unique_ptr<Mark> begin, uint32_t size);

struct NonresidentAttribute {
  uint32_t id = 0;
  std::deque<NonresidentPart> parts;                     // in the attribute's data order
  std::map<uint64_t, std::shared_ptr<Mark>> key_points;  // data position -> mark
};
using NonresidentAttributes = std::deque<NonresidentAttribute>;

// {linked item id, item id}, as section 2 of a links record orders them.
struct CollectedLink {
  uint64_t linked_item_id;
  uint64_t item_id;
};

class LinkCollector {
 public:
  virtual ~LinkCollector() = default;
  virtual void AddLink(uint16_t policy, uint64_t item_id, uint64_t linked_item_id) = 0;
  virtual uint32_t GetLinkPolicyCount() = 0;
  // Policies ascending; an index past the count is 0x1703E9.
  virtual uint16_t GetLinkPolicy(uint32_t index) = 0;
  // The policy's links in the order added; 0x1703E9 for a policy without links.
  virtual const std::vector<CollectedLink>& GetLinkCollection(uint16_t policy) = 0;
};

std::unique_ptr<LinkCollector> CreateLinkCollector();

}  // namespace ArchiveApi
