// The volume control requests of containers split into volumes:
//
//   "GVIN"  which volume holds a position, or has a number
//   "GVBN"  which volume holds the current position
//   "PRLD"  make a region available before it is read; a missing volume answers 0x40011
//
// Records are packed little-endian fields after the four-letter code, read and written here field
// by field (never through a struct's memory):
//
//   "GVIN"  code u32 | volume start u64 | volume size u64 | offset u64 | volume number i32
//   "GVBN"  code u32 | volume start u64 | volume size u64
//   "PRLD"  code u32 | offset u64 | length u64 | flags u32
//
// In "GVIN" the offset (all ones: not given) or the number (-1: not given) names the volume; the
// answer fills in start, size and number.
#pragma once

#include <array>
#include <cstdint>

#include "plugin/file/model/file_object.h"

inline constexpr uint32_t kRequestVolumeInfo = MakeRequestCode("GVIN");
inline constexpr uint32_t kRequestVolumeBounds = MakeRequestCode("GVBN");
inline constexpr uint32_t kRequestVolumeCount = MakeRequestCode("GVCN");
inline constexpr uint32_t kRequestPreloadRegion = MakeRequestCode("PRLD");

inline constexpr uint64_t kNoVolumeOffset = ~uint64_t{0};
inline constexpr int32_t kNoVolumeNumber = -1;

struct VolumeInfoRequest {
  uint64_t volume_start = 0;
  uint64_t volume_size = 0;
  uint64_t offset = kNoVolumeOffset;
  int32_t volume_number = kNoVolumeNumber;
};
using VolumeInfoRecord = std::array<uint8_t, 32>;
VolumeInfoRecord StoreVolumeInfo(const VolumeInfoRequest& request);
VolumeInfoRequest LoadVolumeInfo(const void* record);
// Writes the fields (not the code) into a record received.
void AnswerVolumeInfo(void* record, const VolumeInfoRequest& answer);

struct VolumeBoundsRequest {
  uint64_t volume_start = 0;
  uint64_t volume_size = 0;
};
using VolumeBoundsRecord = std::array<uint8_t, 20>;
VolumeBoundsRecord StoreVolumeBounds(const VolumeBoundsRequest& request);
VolumeBoundsRequest LoadVolumeBounds(const void* record);
void AnswerVolumeBounds(void* record, const VolumeBoundsRequest& answer);

struct PreloadRegionRequest {
  uint64_t offset = 0;
  uint64_t length = 0;
  uint32_t flags = 0;
};
using PreloadRegionRecord = std::array<uint8_t, 24>;
PreloadRegionRecord StorePreloadRegion(const PreloadRegionRequest& request);
PreloadRegionRequest LoadPreloadRegion(const void* record);
