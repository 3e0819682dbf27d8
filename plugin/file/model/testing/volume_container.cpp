/*
 * Adds volume behaviour to the reads and requests of `FakeFile`. Reads and preloads are checked
 * against the volume table for overlap with a missing volume, and volume queries are answered from
 * it in place, in the caller's record. Failures go into the inherited `error_` slot; while one is
 * pending, neither override goes further, so no request is recorded until the slot is emptied.
 */
#include "plugin/file/model/testing/volume_container.h"

#include "plugin/file/model/file_errors.h"
#include "plugin/file/model/file_requests.h"

namespace file_testing {
namespace {

constexpr uint64_t kSiteConstant = 0x51C2E0B9A4D6F738;

}  // namespace

void VolumeContainer::Read(void* buffer, uint32_t size, uint32_t* done) {
  *done = 0;
  if (HasError()) return;
  if (TouchesMissingVolume(position(), size)) {
    error_ = MakeFileError(TARVO_ERROR_SITE(kSiteConstant), kFileNotFound);
    return;
  }
  FakeFile::Read(buffer, size, done);
}

void VolumeContainer::IOCTL(void* request) {
  if (HasError()) return;
  const uint32_t code = GetRequestCode(request);
  if (code == kRequestVolumeInfo) {
    VolumeInfoRequest query = LoadVolumeInfo(request);
    volume_queries.push_back(query);
    // The query is recorded first, so counts start at 1 and the initial cue {0, 0} matches no
    // call.
    if (FailOnCue(query_failure_, volume_queries.size())) return;
    const Volume* volume = query.offset != kNoVolumeOffset ? FindByOffset(query.offset)
                                                           : FindByNumber(query.volume_number);
    if (volume == nullptr) {
      error_ = MakeFileError(TARVO_ERROR_SITE(kSiteConstant), kFileEndReached);
      return;
    }
    query.volume_start = volume->start;
    query.volume_size = volume->size;
    query.volume_number = volume->number;
    AnswerVolumeInfo(request, query);
  } else if (code == kRequestPreloadRegion) {
    const PreloadRegionRequest region = LoadPreloadRegion(request);
    preloads.push_back(region);
    if (FailOnCue(preload_failure_, preloads.size())) return;
    if (TouchesMissingVolume(region.offset, region.length))
      error_ = MakeFileError(TARVO_ERROR_SITE(kSiteConstant), kFileNotFound);
  } else {
    FakeFile::IOCTL(request);
  }
}

bool VolumeContainer::FailOnCue(const std::pair<uint32_t, uint32_t>& failure, size_t count) {
  if (failure.first != count) return false;
  error_ = MakeFileError(TARVO_ERROR_SITE(kSiteConstant), failure.second);
  return true;
}

const Volume* VolumeContainer::FindByOffset(uint64_t offset) const {
  for (const Volume& volume : volumes_) {
    // Subtracting only after the lower bound holds avoids computing `start + size`. For start 100
    // and size 150, offset 249 gives 149 and matches, while 250 gives 150 and does not.
    if (offset >= volume.start && offset - volume.start < volume.size) return &volume;
  }
  return nullptr;
}

const Volume* VolumeContainer::FindByNumber(int32_t number) const {
  for (const Volume& volume : volumes_) {
    if (volume.number == number) return &volume;
  }
  return nullptr;
}

bool VolumeContainer::TouchesMissingVolume(uint64_t offset, uint64_t length) const {
  for (const Volume& volume : volumes_) {
    // Half-open ranges overlap when each begins before the other ends. With a missing volume at
    // 100, a read of 10 bytes at 90 ends at 100 and passes; 11 bytes touch it.
    if (!volume.present && offset < volume.start + volume.size && volume.start < offset + length)
      return true;
  }
  return false;
}

}  // namespace file_testing
