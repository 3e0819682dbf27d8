// Hash data records: the size and MD5 digest of every hash block of a nonresident attribute, and
// the hash cache that finds data already written by its digest.
//
// Record (little-endian):  u8 kind, u32 count, sizes, count x 16 digest bytes, where the sizes are
//   kind 0x80: u32 size of every block        kind 0xC0: u32 size, u32 size of the last block
//   kind 0x40: count x u32, one per block     count 0: nothing follows the count
// Reading a record throws 0x1703EC (kind, count or mono sizes cut), 0x1703EF (more than 0x34000
// blocks, size table or digests cut) or 0x1703E8 (unknown kind); nothing is allocated before the
// count is checked. Objects are used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "plugin/archive/block/output_streams.h"
#include "plugin/archive/block/simple_input_stream.h"

namespace ArchiveApi {

inline constexpr uint8_t kHashKindTable = 0x40;
inline constexpr uint8_t kHashKindMono = 0x80;
inline constexpr uint8_t kHashKindMonoLastDiff = 0xC0;
inline constexpr uint32_t kMaxHashBlocks = 0x34000;
inline constexpr size_t kDigestBytes = 16;

using Digest = std::array<uint8_t, kDigestBytes>;

struct HashDataEntry {
  uint32_t size;
  Digest digest;
};

HashDataEntry InitHashEntry(uint32_t size, const uint8_t* digest);

// Writes one record of a non-empty list through `stream`.
void WriteHashData(OutputSubStream& stream, const std::vector<HashDataEntry>& entries);

class SizeByIndex {
 public:
  virtual ~SizeByIndex() = default;
  virtual uint32_t Size(uint32_t index) const = 0;
};

class HashDataInfo {
 public:
  virtual ~HashDataInfo() = default;
  virtual uint32_t GetCount() const = 0;
  // An index at or past the count is 0x1703E9 in each of these.
  virtual uint32_t GetSize(uint32_t index) const = 0;
  virtual bool IsDigestCorrect(uint32_t index, const uint8_t* digest) const = 0;
  virtual bool IsContinuation(uint32_t index) const { return index != 0; }
  virtual void GetHashDigest(uint32_t index, uint8_t* digest) const = 0;
};

class HashDataInfoImpl : public HashDataInfo {
 public:
  // Reads one record.
  explicit HashDataInfoImpl(SimpleInputStream& stream);
  uint32_t GetCount() const override { return count_; }
  uint32_t GetSize(uint32_t index) const override;
  bool IsDigestCorrect(uint32_t index, const uint8_t* digest) const override;
  void GetHashDigest(uint32_t index, uint8_t* digest) const override;

 private:
  void CheckIndex(uint32_t index) const;

  uint32_t count_ = 0;
  std::vector<uint8_t> digests_;
  std::unique_ptr<SizeByIndex> sizes_;
};

struct HashBlock {
  uint64_t start;
  uint32_t size;
  uint32_t index;
  friend bool operator==(const HashBlock&, const HashBlock&) = default;
};

// The block holding `position`; past the last block, {sum of sizes, 0, count}.
HashBlock FindHashBlockByPosition(const HashDataInfo& info, uint64_t position);

// Digest -> mark of data already written; its owner serialises access.
using HashCache = std::map<Digest, std::unique_ptr<Mark>>;

// A copy of the mark stored under `digest`, or none.
std::unique_ptr<Mark> FindMarkByDigest(const HashCache& cache, const Digest& digest);
// False, and the mark dropped, when the digest is already present.
bool AddMarkByDigest(HashCache& cache, const Digest& digest, std::unique_ptr<Mark> mark);

}  // namespace ArchiveApi
