/*
 * Writes and reads hash data records and looks up blocks and marks by them. WriteHashData lets
 * ChooseKind pick a layout for the sizes, and HashDataInfoImpl reads the same layout back into a
 * SizeByIndex of the matching class plus one flat array of digests. The accessors check the index
 * first, because the size classes and the digest array do not. FindHashBlockByPosition works
 * through the HashDataInfo interface, and the two cache functions work on a map owned by the
 * caller.
 */
#include "plugin/archive/block/hash_data.h"

#include <algorithm>
#include <cstring>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/foundation/system/little_endian.h"

namespace ArchiveApi {
namespace {

constexpr uint64_t kSiteConstant = 0x3E6B0F92D1A7C548;

class MonoSizeByIndex : public SizeByIndex {
 public:
  explicit MonoSizeByIndex(uint32_t size) : size_(size) {}
  uint32_t Size(uint32_t) const override { return size_; }

 private:
  uint32_t size_;
};

class MonoLastDiffSizeByIndex : public SizeByIndex {
 public:
  MonoLastDiffSizeByIndex(uint32_t count, uint32_t size, uint32_t last_size)
      : count_(count), size_(size), last_size_(last_size) {}
  // With a count of 3, indexes 0 and 1 give the common size and index 2 the last one.
  uint32_t Size(uint32_t index) const override { return index + 1 == count_ ? last_size_ : size_; }

 private:
  uint32_t count_;
  uint32_t size_;
  uint32_t last_size_;
};

class TableSizeByIndex : public SizeByIndex {
 public:
  explicit TableSizeByIndex(std::vector<uint32_t> sizes) : sizes_(std::move(sizes)) {}
  // Relies on the caller's range check; HashDataInfoImpl::GetSize makes it through CheckIndex.
  uint32_t Size(uint32_t index) const override { return sizes_[index]; }

 private:
  std::vector<uint32_t> sizes_;
};

void WriteWord(OutputSubStream& stream, uint32_t value) {
  uint8_t bytes[4];
  PutLittleEndian(bytes, value, 4);
  stream.Write(bytes, 4);
}

// Needs a non-empty list. The loop leaves out the last entry, which is judged at the end: {100,
// 100, 50} passes the loop and differs at the end, so it is last-diff, while {50, 100, 100} fails
// at index 1 and needs a table. One or two entries never reach the loop body, so they never need a
// table.
uint8_t ChooseKind(const std::vector<HashDataEntry>& entries) {
  const uint32_t first = entries.front().size;
  for (size_t i = 1; i + 1 < entries.size(); ++i) {
    if (entries[i].size != first) return kHashKindTable;
  }
  return entries.back().size == first ? kHashKindMono : kHashKindMonoLastDiff;
}

// A mono size or the count: a cut one is a read error carrying the stream's explanation.
uint32_t ReadWord(SimpleInputStream& stream) {
  uint8_t bytes[4];
  if (stream.Read(bytes, 4) != 4) {
    throw MakeReadError(TARVO_ERROR_SITE(kSiteConstant), stream.GetError());
  }
  return GetLittleEndian<uint32_t>(bytes);
}

void ReadBulk(SimpleInputStream& stream, void* destination, size_t size) {
  auto* to = static_cast<uint8_t*>(destination);
  while (size > 0) {
    // Reads at most 1 MiB at a time; the digests of the largest allowed record, 0x340000 bytes,
    // take four reads.
    const uint32_t piece = static_cast<uint32_t>(std::min<size_t>(size, 0x100000));
    if (stream.Read(to, piece) != piece) {
      throw MakeDataCorruptedError(TARVO_ERROR_SITE(kSiteConstant));
    }
    to += piece;
    size -= piece;
  }
}

}  // namespace

HashDataEntry InitHashEntry(uint32_t size, const uint8_t* digest) {
  HashDataEntry entry{size, {}};
  std::memcpy(entry.digest.data(), digest, kDigestBytes);
  return entry;
}

void WriteHashData(OutputSubStream& stream, const std::vector<HashDataEntry>& entries) {
  // ChooseKind takes the front and back of the list, so an empty one must be refused before it.
  if (entries.empty()) {
    SafeAssertFailed("!hashData.empty()", __FILE__, __LINE__);
    throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
  }
  const uint8_t kind = ChooseKind(entries);
  stream.Write(&kind, 1);
  WriteWord(stream, static_cast<uint32_t>(entries.size()));
  if (kind == kHashKindTable) {
    for (const HashDataEntry& entry : entries) WriteWord(stream, entry.size);
  } else {
    WriteWord(stream, entries.front().size);
    if (kind == kHashKindMonoLastDiff) WriteWord(stream, entries.back().size);
  }
  for (const HashDataEntry& entry : entries) stream.Write(entry.digest.data(), kDigestBytes);
}

HashDataInfoImpl::HashDataInfoImpl(SimpleInputStream& stream) {
  uint8_t kind = 0;
  if (stream.Read(&kind, 1) != 1) {
    throw MakeReadError(TARVO_ERROR_SITE(kSiteConstant), stream.GetError());
  }
  const uint32_t count = ReadWord(stream);
  // Leaves sizes_ null and count_ 0; CheckIndex then rejects every index, so the null pointer is
  // not reached. The kind has not been looked at yet, so an unknown one passes with a count of 0.
  if (count == 0) return;
  if (kind == kHashKindMono) {
    sizes_ = std::make_unique<MonoSizeByIndex>(ReadWord(stream));
  } else if (kind == kHashKindMonoLastDiff) {
    // Read in a statement of its own because C++ does not fix the order in which arguments are
    // evaluated, and the two words must come off the stream in order.
    const uint32_t size = ReadWord(stream);
    sizes_ = std::make_unique<MonoLastDiffSizeByIndex>(count, size, ReadWord(stream));
  } else if (kind == kHashKindTable) {
    // The table is allocated from the count, so the limit has to be tested first; a count of
    // 0xFFFFFFFF would ask for nearly 16 GiB.
    if (count > kMaxHashBlocks) throw MakeDataCorruptedError(TARVO_ERROR_SITE(kSiteConstant));
    std::vector<uint8_t> bytes(size_t{count} * 4);
    ReadBulk(stream, bytes.data(), bytes.size());
    std::vector<uint32_t> sizes(count);
    for (uint32_t i = 0; i < count; ++i) sizes[i] = GetLittleEndian<uint32_t>(&bytes[4 * i]);
    sizes_ = std::make_unique<TableSizeByIndex>(std::move(sizes));
  } else {
    throw MakeStreamCorruptedError(TARVO_ERROR_SITE(kSiteConstant));
  }
  // The mono kinds reach their limit test here, after their sizes are read, so a cut size is
  // reported as a read error even when the count is too large.
  if (count > kMaxHashBlocks) throw MakeDataCorruptedError(TARVO_ERROR_SITE(kSiteConstant));
  digests_.resize(size_t{count} * kDigestBytes);
  ReadBulk(stream, digests_.data(), digests_.size());
  count_ = count;
}

void HashDataInfoImpl::CheckIndex(uint32_t index) const {
  if (index >= count_) throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
}

uint32_t HashDataInfoImpl::GetSize(uint32_t index) const {
  CheckIndex(index);
  return sizes_->Size(index);
}

bool HashDataInfoImpl::IsDigestCorrect(uint32_t index, const uint8_t* digest) const {
  CheckIndex(index);
  return std::memcmp(&digests_[size_t{index} * kDigestBytes], digest, kDigestBytes) == 0;
}

void HashDataInfoImpl::GetHashDigest(uint32_t index, uint8_t* digest) const {
  CheckIndex(index);
  std::memcpy(digest, &digests_[size_t{index} * kDigestBytes], kDigestBytes);
}

HashBlock FindHashBlockByPosition(const HashDataInfo& info, uint64_t position) {
  uint64_t start = 0;
  const uint32_t count = info.GetCount();
  for (uint32_t index = 0; index < count; ++index) {
    const uint32_t size = info.GetSize(index);
    // For sizes {100, 100, 50} and position 200, the ends 100 and 200 are not past it but 250 is,
    // giving {200, 50, 2}. A block of size 0 is never chosen.
    if (start + size > position) return {start, size, index};
    start += size;
  }
  return {start, 0, count};
}

std::unique_ptr<Mark> FindMarkByDigest(const HashCache& cache, const Digest& digest) {
  auto found = cache.find(digest);
  // The caller gets a clone, so the cache keeps its own mark.
  return found == cache.end() ? nullptr : found->second->Clone();
}

bool AddMarkByDigest(HashCache& cache, const Digest& digest, std::unique_ptr<Mark> mark) {
  // try_emplace leaves the mark alone when the digest exists, and the parameter then destroys it
  // on return.
  return cache.try_emplace(digest, std::move(mark)).second;
}

}  // namespace ArchiveApi
