/*
 * Yields the positions of metadata units in order, leaving out those withdrawn by a revert marker
 * right behind them. The constructor finds the first candidate, and each GetNextPosition call
 * takes the held one and scans one further, because the next unit decides whether the taken one
 * counts. `tail_state_` records damage that ended the scan.
 */
#include "plugin/archive/metadata_stream_producer.h"

#include "plugin/archive/block_format.h"

namespace ArchiveApi {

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
  // Rounds up and leaves an aligned position alone: with a unit of 128, 300 becomes 384 and 256
  // stays.
  if (unit != 0) position_ = (position_ + unit - 1) / unit * unit;
}

void MetadataStreamProducer::StepToNextBoundary() {
  const uint64_t unit = manager_.GetPaddingSize() == 0 ? 1 : manager_.GetPaddingSize();
  // Unlike Align this must move on even from a boundary, 256 to 384, or the scan would not end.
  position_ = (position_ / unit + 1) * unit;
}

std::optional<uint64_t> MetadataStreamProducer::FindNextBlock() {
  bool passed_damage = false;
  while (position_ < end_) {
    uint32_t word = kUnknownWord;
    const UnitState state = manager_.ProbeUnit(position_, UnitCheck::kTrailer, &word);
    if (state == UnitState::kValid) {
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
      } else if (type == kMetadataUnitType || type == kRevertMarkerType) {
        return at;
      }
      continue;
    }
    if (state == UnitState::kAbsent || word == kUnknownWord || word == 0) {
      StepToNextBoundary();
      continue;
    }
    const uint64_t unit_end = position_ + GetBlockPackedSize(word) + kTrailerBytes;
    // Damage that reaches the end is a dropped last unit; damage before it needs a revert marker
    // next.
    if (unit_end >= end_) {
      end_ = unit_end;
      tail_state_ = kTailDroppedLast;
      return std::nullopt;
    }
    position_ = unit_end;
    passed_damage = true;
    Align();
  }
  return std::nullopt;
}

StreamPosition MetadataStreamProducer::GetNextPosition() {
  while (found_) {
    const uint64_t taken = *found_;
    found_ = FindNextBlock();
    if (manager_.GetUnitBlockType(taken) == kRevertMarkerType) continue;
    if (found_ && manager_.GetUnitBlockType(*found_) == kRevertMarkerType) continue;  // reverted
    // The scan checked only trailers. The last unit gets the full check, and if it fails it is
    // dropped.
    if (!found_ && tail_state_ == kTailClean && !manager_.CheckUnit(taken, UnitCheck::kFull)) {
      tail_state_ = kTailDroppedLast;
      return kInvalidPosition;
    }
    return {taken, 0};
  }
  return kInvalidPosition;
}

}  // namespace ArchiveApi
