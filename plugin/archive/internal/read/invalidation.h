// Invalidation lookups of the reading side. Each invalidation record of a session becomes one
// immutable `InvalidationStrategy`, its representation chosen from the shape of the ids: one run,
// a bitmap, a sorted list, or a list of runs. `InputSessionInvalidateSupp` answers for a session
// from its strategies and from what is invalidated while the archive is open.
//
// Strategies may be queried from any number of threads; the support object is one thread at a
// time. Reading a record's area fails with the input streams' errors.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "plugin/archive/block/input_stream_manager.h"

namespace ArchiveApi {

// Bytes of the metadata stream read on demand: {manager, first byte, size}.
struct StreamPlainDataContainer {
  InputStreamManager* manager;
  StreamPosition position;
  uint32_t size;

  // The number of whole `element_bytes` entries (a safe assertion when bytes are left over).
  uint32_t CountOf(uint32_t element_bytes) const;
  // Reads `count` bytes at `offset` of the area; 0x1703EC when they are not all there.
  void ReadAt(uint32_t offset, void* destination, uint32_t count) const;
  uint64_t ReadU64(uint32_t offset) const;
};

class InvalidationStrategy {
 public:
  virtual ~InvalidationStrategy() = default;
  // The empty strategy holds nothing.
  virtual bool Contains(uint64_t) const { return false; }
  virtual bool IsEmpty() const { return true; }
};

class RunListStrategy : public InvalidationStrategy {
 public:
  RunListStrategy(uint64_t first, uint64_t last) : first_(first), last_(last) {}
  bool Contains(uint64_t id) const override { return first_ <= id && id <= last_; }
  bool IsEmpty() const override { return false; }

 protected:
  uint64_t first_;
  uint64_t last_;
};

class VectorStrategy : public RunListStrategy {
 public:
  VectorStrategy(uint64_t first, uint64_t last, const std::vector<uint64_t>& ids);
  bool Contains(uint64_t id) const override;

 private:
  std::vector<bool> bits_;
};

class MapStrategy : public RunListStrategy {
 public:
  explicit MapStrategy(std::vector<uint64_t> ids);
  bool Contains(uint64_t id) const override;

 private:
  std::vector<uint64_t> ids_;
};

struct InvalidatedRange {
  uint64_t first;
  uint32_t count;
};

class RunListSetStrategy : public InvalidationStrategy {
 public:
  explicit RunListSetStrategy(std::vector<InvalidatedRange> runs) : runs_(std::move(runs)) {}
  // Only the first run ending at or after id - 1 is asked: runs must ascend with gaps between.
  bool Contains(uint64_t id) const override;
  bool IsEmpty() const override;

 private:
  std::vector<InvalidatedRange> runs_;
};

// Over a record of ascending u64 ids; none for an empty record.
std::shared_ptr<InvalidationStrategy> CreateInvalidationStrategy(
    const StreamPlainDataContainer* area);
// Over a record of 12-byte runs {u64 first, u32 count}.
std::shared_ptr<RunListSetStrategy> CreateRunListSetStrategy(const StreamPlainDataContainer* area);
bool StrategyContains(const std::shared_ptr<InvalidationStrategy>& strategy, uint64_t id);

using AttributeCounts = std::map<uint64_t, std::map<uint32_t, uint32_t>>;
using StrategyList = std::vector<std::shared_ptr<InvalidationStrategy>>;

class InvalidateItemsSupp {
 public:
  virtual ~InvalidateItemsSupp() = default;
  virtual void InvalidateItem(uint64_t id) = 0;
  // 0: not invalidated; 1 or 2: invalidated (2: by a record before the session's last block end).
  virtual uint8_t IsItemInvalidated(uint64_t id) = 0;
  virtual void SetAttributesCount(uint64_t id, uint32_t index, uint32_t count) = 0;
  virtual bool GetAttributesCount(uint64_t id, uint32_t index, uint32_t* count) = 0;
  // False only when `IsItemInvalidated` answers 0 for every id, so that whole walks can be
  // skipped; a support that cannot tell says true.
  virtual bool MayHaveInvalidatedItems() { return true; }
};

class InputSessionInvalidateSupp : public InvalidateItemsSupp {
 public:
  // Borrows the session's list and counts; a completed count of -1 counts as 0.
  InputSessionInvalidateSupp(const StrategyList& strategies, int32_t completed,
                             const AttributeCounts& counts)
      : strategies_(strategies),
        completed_(completed < 0 ? 0u : static_cast<uint32_t>(completed)),
        session_counts_(counts) {}
  void InvalidateItem(uint64_t id) override { added_.insert(id); }
  uint8_t IsItemInvalidated(uint64_t id) override;
  void SetAttributesCount(uint64_t id, uint32_t index, uint32_t count) override;
  bool GetAttributesCount(uint64_t id, uint32_t index, uint32_t* count) override;
  bool MayHaveInvalidatedItems() override;

 private:
  const StrategyList& strategies_;
  uint32_t completed_;
  const AttributeCounts& session_counts_;
  std::set<uint64_t> added_;
  AttributeCounts added_counts_;
};

}  // namespace ArchiveApi
