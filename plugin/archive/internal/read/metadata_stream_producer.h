// `MetadataStreamProducer`: the unit producer of the sequential metadata stream. It walks the
// metadata blocks from the stream's data start, drops a block that a revert marker follows, and
// notes damage in the session list's tail state (0 clean; 1 a cut last unit, shorter than its
// header says, or bytes without a unit at the end were dropped; 2 a damaged unit was followed by
// more blocks, which are not read; 3 the last unit is all there but fails its check, and is not
// read). A cut is what a kill or a full disk leaves, which the next append withdraws; a whole unit
// that fails its check is damage, refused like damage inside the metadata. One thread.
#pragma once

#include <cstdint>
#include <optional>

#include "plugin/archive/block/input_stream_manager.h"
#include "plugin/archive/block/input_streams.h"

namespace ArchiveApi {

inline constexpr uint32_t kTailClean = 0;
inline constexpr uint32_t kTailDroppedLast = 1;
inline constexpr uint32_t kTailDamageBeforeMore = 2;
inline constexpr uint32_t kTailDamagedLast = 3;

class MetadataStreamProducer : public PositionProducer {
 public:
  // `end` (the end of readable metadata) and `tail_state` belong to the session list.
  MetadataStreamProducer(InputStreamManager& manager, uint64_t& end, uint32_t& tail_state);
  StreamPosition GetNextPosition() override;

 private:
  std::optional<uint64_t> FindNextBlock();
  // Whether a unit starts at `offset` under a sound check header and the file holds all of it
  // (a failing check then is damage, not a cut).
  bool IsWholeUnitAt(uint64_t offset);
  void Align();
  void StepToNextBoundary();

  InputStreamManager& manager_;
  uint64_t& end_;
  uint32_t& tail_state_;
  uint64_t position_;
  std::optional<uint64_t> found_;
};

}  // namespace ArchiveApi
