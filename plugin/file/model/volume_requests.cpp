/*
 * Converts the volume requests between structs and packed records, field by field at fixed byte
 * offsets. The store functions start from a zeroed record and write the request code; for "GVIN"
 * and "GVBN" the answer function then fills in the fields, so a request and its answer share one
 * layout. The load and answer functions take bare pointers and look at neither code nor length, so
 * the caller must match the code first and pass a full record.
 */
#include "plugin/file/model/volume_requests.h"

#include "plugin/foundation/system/little_endian.h"

namespace {

uint64_t Get(const void* record, size_t at, size_t bytes) {
  return GetLittleEndian(static_cast<const uint8_t*>(record) + at, bytes);
}

}  // namespace

VolumeInfoRecord StoreVolumeInfo(const VolumeInfoRequest& request) {
  VolumeInfoRecord record{};
  PutLittleEndian(record.data(), kRequestVolumeInfo, 4);
  AnswerVolumeInfo(record.data(), request);
  return record;
}

VolumeInfoRequest LoadVolumeInfo(const void* record) {
  // Each offset is the sum of the widths before it: 4, 4 + 8 = 12, 12 + 8 = 20, 20 + 8 = 28, and
  // the last field ends at 32, the record's size.
  return {Get(record, 4, 8), Get(record, 12, 8), Get(record, 20, 8),
          static_cast<int32_t>(Get(record, 28, 4))};
}

void AnswerVolumeInfo(void* record, const VolumeInfoRequest& answer) {
  auto* out = static_cast<uint8_t*>(record);
  PutLittleEndian(out + 4, answer.volume_start, 8);
  PutLittleEndian(out + 12, answer.volume_size, 8);
  PutLittleEndian(out + 20, answer.offset, 8);
  // -1 is written as FF FF FF FF, which the cast in `LoadVolumeInfo` turns back into -1.
  PutLittleEndian(out + 28, static_cast<uint32_t>(answer.volume_number), 4);
}

VolumeBoundsRecord StoreVolumeBounds(const VolumeBoundsRequest& request) {
  VolumeBoundsRecord record{};
  PutLittleEndian(record.data(), kRequestVolumeBounds, 4);
  AnswerVolumeBounds(record.data(), request);
  return record;
}

VolumeBoundsRequest LoadVolumeBounds(const void* record) {
  return {Get(record, 4, 8), Get(record, 12, 8)};
}

void AnswerVolumeBounds(void* record, const VolumeBoundsRequest& answer) {
  auto* out = static_cast<uint8_t*>(record);
  PutLittleEndian(out + 4, answer.volume_start, 8);
  PutLittleEndian(out + 12, answer.volume_size, 8);
}

PreloadRegionRecord StorePreloadRegion(const PreloadRegionRequest& request) {
  PreloadRegionRecord record{};
  PutLittleEndian(record.data(), kRequestPreloadRegion, 4);
  PutLittleEndian(record.data() + 4, request.offset, 8);
  PutLittleEndian(record.data() + 12, request.length, 8);
  PutLittleEndian(record.data() + 20, request.flags, 4);
  return record;
}

PreloadRegionRequest LoadPreloadRegion(const void* record) {
  return {Get(record, 4, 8), Get(record, 12, 8), static_cast<uint32_t>(Get(record, 20, 4))};
}
