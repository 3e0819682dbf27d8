#include "plugin/streams/compression_gain.h"

#include <array>
#include <bit>
#include <cstring>

namespace resizer {

namespace {

constexpr uint32_t kSlotCount = 4096;
constexpr uint32_t kEmptySlot = UINT32_MAX;
constexpr uint32_t kMaxDistance = 32768;

class GainEstimate {
 public:
  GainEstimate(const uint8_t* source, uint32_t size, uint32_t limit)
      : source_(source), last_(size - 4), limit_(limit) {
    slots_.fill(kEmptySlot);
  }

  uint32_t Run() {
    Insert(0);
    uint32_t anchor = 0;
    for (;;) {
      uint32_t p = 0;
      uint32_t c = 0;
      if (!Search(anchor, p, c)) return gain_;
      gain_ += ExtendBackward(anchor, p, c);
      // Extend forward; chain straight into a match found right at its end.
      for (;;) {
        uint32_t e = 0;
        if (!ExtendForward(p, c, e)) return gain_;
        if (gain_ >= limit_ || e > last_) return gain_;
        Insert(e - 2);
        c = Insert(e);
        if (!Matches(c, e)) {
          anchor = e;
          break;
        }
        p = e;
      }
    }
  }

 private:
  uint32_t Word(uint32_t position) const {
    uint32_t word;
    std::memcpy(&word, source_ + position, sizeof(word));
    return word;
  }
  static uint32_t Slot(uint32_t word) { return (word * 0x9E3779B1u) >> 20; }
  // Puts `position` in its slot; returns what the slot held.
  uint32_t Insert(uint32_t position) {
    uint32_t& slot = slots_[Slot(Word(position))];
    const uint32_t previous = slot;
    slot = position;
    return previous;
  }
  bool Matches(uint32_t candidate, uint32_t position) const {
    return candidate != kEmptySlot && position - candidate <= kMaxDistance &&
           Word(candidate) == Word(position);
  }
  // Skips faster the longer nothing matches.
  bool Search(uint32_t anchor, uint32_t& p, uint32_t& c) {
    uint32_t misses = 0;
    for (p = anchor + 1; p <= last_; p += 1 + (misses >> 6)) {
      c = Insert(p);
      if (Matches(c, p)) return true;
      ++misses;
    }
    return false;
  }
  uint32_t ExtendBackward(uint32_t anchor, uint32_t p, uint32_t c) const {
    uint32_t k = 0;
    while (p - k > anchor && c - k > 0 && source_[p - k - 1] == source_[c - k - 1]) ++k;
    return k;
  }
  // Adds the forward length of the match at `p` (source `c`) to the gain; false when the data
  // ran out, with the gain final. `e` is the first byte that differs.
  bool ExtendForward(uint32_t p, uint32_t c, uint32_t& e) {
    if (p + 4 > last_) {
      gain_ += 1;
      return false;
    }
    gain_ += 1;
    for (uint32_t offset = 4;; offset += 4) {
      if (p + offset > last_) return false;
      const uint32_t difference = Word(p + offset) ^ Word(c + offset);
      if (difference == 0) {
        gain_ += 4;
        continue;
      }
      const uint32_t equal = static_cast<uint32_t>(std::countr_zero(difference)) / 8;
      gain_ += equal;
      e = p + offset + equal;
      return true;
    }
  }

  const uint8_t* source_;
  const uint32_t last_;  // the last offset at which a whole word can be read
  const uint32_t limit_;
  uint32_t gain_ = 0;
  std::array<uint32_t, kSlotCount> slots_;
};

}  // namespace

uint32_t EstimateCompressionGain(const uint8_t* source, uint32_t size, uint32_t limit) {
  if (size <= 4) return 0;
  return GainEstimate(source, size, limit).Run();
}

}  // namespace resizer
