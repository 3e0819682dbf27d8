#include "plugin/archive/internal/read/slice_record_pin.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "plugin/archive/internal/model/input_archive.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/system/little_endian.h"

namespace ArchiveApi {
namespace {

constexpr uint32_t kPinnedWordBytes = 4;
constexpr uint32_t kPinnedIdBytes = 8;
// Most heads fit the first read; a longer one is read again at twice the length, up to the limit.
constexpr uint32_t kFirstHeadReadBytes = 1024;
constexpr uint32_t kLongestPinnedHeadBytes = 0x10000;

// The length of the item record head at the start of `bytes`: its resident values, its nonresident
// list and its hash location, as the input item reads them; 0 when `size` bytes do not hold it.
uint32_t MeasureRecordHead(const uint8_t* bytes, uint32_t size) {
  uint64_t at = 0;
  auto field = [&](uint32_t width) -> std::optional<uint64_t> {
    if (at + width > size) return std::nullopt;
    const uint64_t value = GetLittleEndian(bytes + at, width);
    at += width;
    return value;
  };
  const std::optional<uint64_t> count = field(4);
  if (!count) return 0;
  // Each entry takes at least its header, so a damaged count ends at the buffer's end.
  for (uint64_t i = 0; i < *count; ++i) {
    if (!field(4)) return 0;
    const std::optional<uint64_t> value = field(2);
    if (!value) return 0;
    at += *value;
  }
  const std::optional<uint64_t> nonresident = field(4);
  if (!nonresident) return 0;
  at += *nonresident;
  const std::optional<uint64_t> hash = field(4);
  if (!hash) return 0;
  if (*hash != kNoHashLocation) at += kHashUnitBytes;
  return at <= size ? static_cast<uint32_t>(at) : 0;
}

// Reads the part's bytes by their offset from where the part was when pinning began.
class PinnedPartReader {
 public:
  explicit PinnedPartReader(const InputStream& part)
      : manager_(part.GetManager()),
        unit_offset_(part.GetPosition().unit_offset),
        base_(part.GetAbsolutePosition().offset_in_unit),
        size_(part.GetSize() - part.GetReadPosition()) {}

  uint32_t size() const { return size_; }
  uint32_t base() const { return base_; }
  // Short at the part's end, or where the unit reads short.
  uint32_t Read(uint64_t offset, uint8_t* destination, uint32_t count) {
    if (offset >= size_) return 0;
    count = static_cast<uint32_t>(std::min<uint64_t>(count, size_ - offset));
    return manager_.ReadAt(unit_offset_, static_cast<uint32_t>(base_ + offset), destination, count);
  }

 private:
  InputStreamManager& manager_;
  uint64_t unit_offset_;
  uint32_t base_;
  uint32_t size_;
};

class SliceRecordPinner {
 public:
  SliceRecordPinner(const InputStream& part, PinnedBytes& pinned, uint64_t& budget)
      : reader_(part), pinned_(pinned), budget_(budget) {}

  void Run() {
    uint8_t word[kPinnedWordBytes];
    if (reader_.Read(0, word, kPinnedWordBytes) != kPinnedWordBytes) return;
    const uint32_t ids_bytes = GetLittleEndian<uint32_t>(word);
    if (ids_bytes > reader_.size() - kPinnedWordBytes) return;
    std::vector<uint8_t> list(kPinnedWordBytes + uint64_t{ids_bytes});
    if (reader_.Read(0, list.data(), static_cast<uint32_t>(list.size())) != list.size() ||
        !Pin(0, list.data(), static_cast<uint32_t>(list.size()))) {
      return;
    }
    // Each child's size word and record follow in id order, its subtree inside the record.
    uint64_t at = list.size();
    for (uint32_t i = 0; i + kPinnedIdBytes <= ids_bytes; i += kPinnedIdBytes) {
      const std::optional<uint32_t> record_bytes = PinChild(at);
      if (!record_bytes) return;
      at += kPinnedWordBytes + uint64_t{*record_bytes};
    }
  }

 private:
  // Pins the child's size word and, when it parses within the longest pinned head, its record
  // head; the record's size, or none when pinning stops here.
  std::optional<uint32_t> PinChild(uint64_t at) {
    std::vector<uint8_t> bytes;
    uint32_t length = kPinnedWordBytes + kFirstHeadReadBytes;
    while (true) {
      bytes.resize(length);
      const uint32_t got = reader_.Read(at, bytes.data(), length);
      if (got < kPinnedWordBytes) return std::nullopt;
      const uint32_t record_bytes = GetLittleEndian<uint32_t>(bytes.data());
      const uint32_t limit = kPinnedWordBytes + std::min(record_bytes, kLongestPinnedHeadBytes);
      const uint32_t head = MeasureRecordHead(bytes.data() + kPinnedWordBytes,
                                              std::min(got, limit) - kPinnedWordBytes);
      if (head != 0 || got < length || length >= limit) {
        if (!Pin(at, bytes.data(), kPinnedWordBytes + head)) return std::nullopt;
        return record_bytes;
      }
      length = std::min(limit, length * 2);
    }
  }

  bool Pin(uint64_t at, const uint8_t* bytes, uint32_t size) {
    if (size > budget_) return false;
    budget_ -= size;
    pinned_.Add(static_cast<uint32_t>(reader_.base() + at), bytes, size);
    return true;
  }

  PinnedPartReader reader_;
  PinnedBytes& pinned_;
  uint64_t& budget_;
};

}  // namespace

void PinSliceRecords(InputStream& part, uint64_t& budget) {
  auto pinned = std::make_shared<PinnedBytes>();
  try {
    SliceRecordPinner(part, *pinned, budget).Run();
  } catch (const Common::Error&) {
    // The unit failed to unpack: its readers meet that later, where they read.
    return;
  }
  if (pinned->size() > 0) part.Pin(std::move(pinned));
}

}  // namespace ArchiveApi
