/*
 * Converts volume and preload requests to and from flat byte records. A record starts with its
 * 4-byte request code, and the fields follow without padding, lowest byte first, whatever the
 * host's byte order. The store and load functions must agree on the offsets.
 */
#include "plugin/file/volume_requests.h"

namespace {

// The value 0x0102 in 4 bytes becomes 02 01 00 00.
void Put(uint8_t* out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t Get(const void* record, int at, int bytes) {
  const auto* in = static_cast<const uint8_t*>(record) + at;
  uint64_t value = 0;
  // Starts at the last byte, the highest, so each shift makes room for the next lower one.
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | in[i];
  return value;
}

}  // namespace

VolumeInfoRecord StoreVolumeInfo(const VolumeInfoRequest& request) {
  VolumeInfoRecord record{};
  Put(record.data(), kRequestVolumeInfo, 4);
  // Writes from offset 4 on, so the code just stored stays intact.
  AnswerVolumeInfo(record.data(), request);
  return record;
}

VolumeInfoRequest LoadVolumeInfo(const void* record) {
  return {Get(record, 4, 8), Get(record, 12, 8), Get(record, 20, 8),
          static_cast<int32_t>(Get(record, 28, 4))};
}

void AnswerVolumeInfo(void* record, const VolumeInfoRequest& answer) {
  auto* out = static_cast<uint8_t*>(record);
  Put(out + 4, answer.volume_start, 8);
  Put(out + 12, answer.volume_size, 8);
  Put(out + 20, answer.offset, 8);
  // A volume number of -1 is stored as four FF bytes, and the cast in `LoadVolumeInfo` turns them
  // back into -1.
  Put(out + 28, static_cast<uint32_t>(answer.volume_number), 4);
}

VolumeBoundsRecord StoreVolumeBounds(const VolumeBoundsRequest& request) {
  VolumeBoundsRecord record{};
  Put(record.data(), kRequestVolumeBounds, 4);
  AnswerVolumeBounds(record.data(), request);
  return record;
}

VolumeBoundsRequest LoadVolumeBounds(const void* record) {
  return {Get(record, 4, 8), Get(record, 12, 8)};
}

void AnswerVolumeBounds(void* record, const VolumeBoundsRequest& answer) {
  auto* out = static_cast<uint8_t*>(record);
  Put(out + 4, answer.volume_start, 8);
  Put(out + 12, answer.volume_size, 8);
}

PreloadRegionRecord StorePreloadRegion(const PreloadRegionRequest& request) {
  PreloadRegionRecord record{};
  Put(record.data(), kRequestPreloadRegion, 4);
  Put(record.data() + 4, request.offset, 8);
  Put(record.data() + 12, request.length, 8);
  // The two 8-byte fields end at 20, where the flags take the last 4 bytes written.
  Put(record.data() + 20, request.flags, 4);
  return record;
}

PreloadRegionRequest LoadPreloadRegion(const void* record) {
  return {Get(record, 4, 8), Get(record, 12, 8), static_cast<uint32_t>(Get(record, 20, 4))};
}
