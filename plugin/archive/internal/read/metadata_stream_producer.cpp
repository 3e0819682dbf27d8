#include "plugin/archive/internal/read/metadata_stream_producer.h"

#include <optional>

#include "plugin/archive/block/block_format.h"

namespace ArchiveApi {
namespace {

// Bytes that hold no unit and are not a padding block, passed over since the last valid unit. A
// file layer may put filler of less than a padding unit before a stream's first block (random
// bytes, for an encrypted file); more than that, or anything that starts like a check header, is
// damage: a unit whose header failed its check, or one moved or overwritten.
struct Unparsed {
  uint64_t start = 0;
  uint64_t end = 0;  // past the last four bytes read
  bool check_header = false;
  bool whole_unit = false;  // they start a unit that is all there (`IsWholeUnitAt`)
  // `until`: where the next valid unit starts, or the end of what was read.
  bool IsDamageUntil(uint64_t until) const {
    return check_header || until - start >= kMetadataDefaultPaddingUnit;
  }
};

}  // namespace

bool MetadataStreamProducer::IsWholeUnitAt(uint64_t offset) {
  uint8_t header[kCheckHeaderBytes];
  for (uint32_t at = 0; at < kCheckHeaderBytes; at += 4) {
    const std::optional<uint32_t> word = manager_.ReadRawWord(offset + at);
    if (!word) return false;
    for (uint32_t i = 0; i < 4; ++i) header[at + i] = static_cast<uint8_t>(*word >> (8 * i));
  }
  if (!IsValidCheckHeader(header)) return false;
  const uint32_t word =
      header[16] | header[17] << 8 | header[18] << 16 | static_cast<uint32_t>(header[19]) << 24;
  // The unit ends its inner packed size past the header, its trailer last. The data end is rounded
  // up to the padding unit: only the file's own bytes count.
  const uint64_t trailer = offset + kCheckHeaderBytes + GetBlockPackedSize(word) - kTrailerBytes;
  return manager_.ReadRawWord(trailer).has_value();
}

MetadataStreamProducer::MetadataStreamProducer(InputStreamManager& manager, uint64_t& end,
                                               uint32_t& tail_state)
    : manager_(manager),
      end_(end),
      tail_state_(tail_state),
      position_(manager.GetDataStartPosition()) {
  if (position_ < end_) {
    found_ = FindNextBlock();
  } else {
    end_ = position_;
  }
}

void MetadataStreamProducer::Align() {
  const uint64_t unit = manager_.GetPaddingSize();
  if (unit != 0) position_ = (position_ + unit - 1) / unit * unit;
}

void MetadataStreamProducer::StepToNextBoundary() {
  const uint64_t unit = manager_.GetPaddingSize() == 0 ? 1 : manager_.GetPaddingSize();
  position_ = (position_ / unit + 1) * unit;
}

std::optional<uint64_t> MetadataStreamProducer::FindNextBlock() {
  bool passed_damage = false;
  bool passed_whole_unit = false;  // the damage passed is a unit all there that fails its check
  std::optional<Unparsed> unparsed;
  while (position_ < end_) {
    uint32_t word = kUnknownWord;
    const UnitState state = manager_.ProbeUnit(position_, UnitCheck::kTrailer, &word);
    if (state == UnitState::kValid) {
      if (unparsed && unparsed->IsDamageUntil(position_)) {
        passed_damage = true;
        passed_whole_unit = passed_whole_unit || unparsed->whole_unit;
      }
      unparsed.reset();
      const uint64_t at = position_;
      position_ = at + GetBlockPackedSize(word) + kTrailerBytes;
      const uint8_t type = manager_.GetUnitBlockType(at);
      Align();
      if (passed_damage) {
        // Only a revert marker may follow damage: it withdraws what the damage hid.
        if (type != kRevertMarkerType) {
          tail_state_ = kTailDamageBeforeMore;
          return std::nullopt;
        }
        passed_damage = false;
        passed_whole_unit = false;
      } else if (type == kMetadataUnitType || type == kRevertMarkerType) {
        return at;
      }
      continue;
    }
    if (state == UnitState::kAbsent || word == kUnknownWord || word == 0) {
      if (const std::optional<uint64_t> padding_end = manager_.FindPaddingBlockEnd(position_)) {
        position_ = *padding_end;
        Align();
        continue;
      }
      if (const std::optional<uint32_t> raw = manager_.ReadRawWord(position_)) {
        if (!unparsed) {
          unparsed = Unparsed{position_, position_, *raw == kCheckHeaderWord};
          // A unit whose content no longer opens, under a sound header.
          unparsed->whole_unit = unparsed->check_header && IsWholeUnitAt(position_);
        }
        unparsed->end = position_ + sizeof(*raw);
      }
      StepToNextBoundary();
      continue;
    }
    const uint64_t unit_end = position_ + GetBlockPackedSize(word) + kTrailerBytes;
    const bool whole = IsWholeUnitAt(position_);
    if (unit_end >= end_) {
      if (whole) {
        tail_state_ = kTailDamagedLast;
      } else {
        end_ = unit_end;
        tail_state_ = kTailDroppedLast;
      }
      return std::nullopt;
    }
    position_ = unit_end;
    passed_damage = true;
    passed_whole_unit = passed_whole_unit || whole;
    unparsed.reset();
    Align();
  }
  // Damage with no valid unit behind it is a cut tail: dropped, so that the next append withdraws
  // it with a revert marker instead of writing behind it; unless it is a whole unit.
  if (unparsed && unparsed->IsDamageUntil(unparsed->end)) {
    passed_damage = true;
    passed_whole_unit = passed_whole_unit || unparsed->whole_unit;
  }
  if (passed_damage && tail_state_ == kTailClean) {
    tail_state_ = passed_whole_unit ? kTailDamagedLast : kTailDroppedLast;
  }
  return std::nullopt;
}

StreamPosition MetadataStreamProducer::GetNextPosition() {
  while (found_) {
    const uint64_t taken = *found_;
    found_ = FindNextBlock();
    if (manager_.GetUnitBlockType(taken) == kRevertMarkerType) continue;
    if (found_ && manager_.GetUnitBlockType(*found_) == kRevertMarkerType) continue;  // reverted
    // The trailer the probe matched may be the padding's zeros behind a cut: only a unit the file
    // holds all of is damaged by a failing content.
    if (!found_ && tail_state_ == kTailClean && !manager_.CheckUnit(taken, UnitCheck::kFull)) {
      tail_state_ = IsWholeUnitAt(taken) ? kTailDamagedLast : kTailDroppedLast;
      return kInvalidPosition;
    }
    return {taken, 0};
  }
  return kInvalidPosition;
}

}  // namespace ArchiveApi
