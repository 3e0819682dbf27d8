/*
 * Sends a preload hint ahead of a read, and cuts storage release requests down to whole cipher
 * blocks at or behind a data start fixed when the wrapper is made. Both release paths use the same
 * alignment and forward a new request, leaving the caller's unchanged. An error in the wrapper's
 * slot stops reads and requests until it is taken.
 */
#include "plugin/archive/crypt/internal/ri_file_ioctl_wrapper.h"

#include <algorithm>
#include <vector>

#include "plugin/archive/block/archive_requests.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/file/model/file_requests.h"
#include "plugin/file/operations/sparse_map.h"
#include "plugin/foundation/errors/error_site.h"
#include "plugin/streams/crypt/crypt_requests.h"

namespace ArchiveApi {
namespace {

constexpr uint64_t kSiteConstant = 0x4E90B7C2153DA86F;
constexpr int64_t kCipherBlockBytes = 16;

}  // namespace

// A length of 0 or less means nothing to release, so it must be tested before the cast to
// unsigned. At data start 0, [40, 60) gives 48 - 16 - 48 = -16.
CipherBlockRange AlignToCipherBlocks(uint64_t offset, uint64_t length, uint64_t data_start) {
  const int64_t start = std::max(static_cast<int64_t>(offset), static_cast<int64_t>(data_start));
  const int64_t aligned_start =
      (start + kCipherBlockBytes - 1) / kCipherBlockBytes * kCipherBlockBytes;
  const int64_t aligned_end =
      static_cast<int64_t>(offset + length) / kCipherBlockBytes * kCipherBlockBytes;
  // The last whole block is kept because CBC needs its ciphertext to decrypt the block behind it.
  return {aligned_start, aligned_end - kCipherBlockBytes - aligned_start};
}

RiFileIOCTLWrapper::RiFileIOCTLWrapper(ri_file* file, std::unique_ptr<ri_file> owned)
    : RiFileIOCTLWrapper(file, std::move(owned), 0) {
  data_start_ = wrapped().SeekRel(0);
  AdoptWrappedError();
}

// The base is set up first, while the owned parameter still holds the pointer; only then does
// ownership move into the member.
RiFileIOCTLWrapper::RiFileIOCTLWrapper(ri_file* file, std::unique_ptr<ri_file> owned,
                                       uint64_t data_start)
    : ri_file_delegate_base(owned ? owned.get() : file),
      owned_(std::move(owned)),
      data_start_(data_start) {}

void RiFileIOCTLWrapper::Read(void* buffer, uint32_t size, uint32_t* done) {
  *done = 0;
  if (HasError()) return;
  PreloadRequest preload;
  // Seeking by 0 just asks for the position, so the hint names the bytes the read is about to
  // take.
  preload.offset = wrapped().SeekRel(0);
  preload.length = size;
  wrapped().IOCTL(&preload);
  // A hint only: a file that cannot take it is read all the same.
  (void)TakeFileObjectError(wrapped());
  ri_file_delegate_base::Read(buffer, size, done);
}

void RiFileIOCTLWrapper::IOCTL(void* request) {
  if (HasError()) return;
  const uint32_t code = GetRequestCode(request);
  if (code == kDataStartRequest) {
    static_cast<DataStartRequest*>(request)->position = data_start_;
  } else if (code == kRequestDeallocate) {
    ReleaseRange(request);
  } else if (code == kRequestHoleBatch) {
    ReleaseRanges(request);
  } else {
    // The request is not forwarded, and the error goes into this wrapper's slot, not the wrapped
    // file's.
    error_ = MakeNotSupportedError(TARVO_ERROR_SITE_AT(kSiteConstant, "IOCTL", 272));
  }
}

void RiFileIOCTLWrapper::LockShared(uint64_t offset, uint64_t length, bool wait) {
  ri_file::LockShared(offset, length, wait);
}

void RiFileIOCTLWrapper::Unlock(uint64_t offset, uint64_t length) {
  raccess_file::Unlock(offset, length);
}

void RiFileIOCTLWrapper::ReleaseRange(void* request) {
  auto* release = static_cast<DeallocateRequest*>(request);
  const CipherBlockRange range = AlignToCipherBlocks(release->offset, release->length, data_start_);
  if (range.length <= 0) return;
  DeallocateRequest aligned{kRequestDeallocate, static_cast<uint64_t>(range.offset),
                            static_cast<uint64_t>(range.length)};
  // The base is named because a plain IOCTL call would come back to this class and align again,
  // losing one more block each time.
  ri_file_delegate_base::IOCTL(&aligned);
}

void RiFileIOCTLWrapper::ReleaseRanges(void* request) {
  const auto* batch = static_cast<const HoleBatchRequest*>(request);
  const uint32_t count = batch->count;
  if (count == 0) return;
  std::vector<HoleRange> kept;
  kept.reserve(count);
  const HoleRange* ranges = batch->ranges;
  for (uint32_t i = 0; i < count; ++i) {
    const CipherBlockRange range =
        AlignToCipherBlocks(ranges[i].offset, ranges[i].length, data_start_);
    if (range.length > 0) {
      kept.push_back({static_cast<uint64_t>(range.offset), static_cast<uint64_t>(range.length)});
    }
  }
  if (kept.empty()) return;
  // The request only points at the kept ranges, so the vector has to live until the forwarded call
  // returns.
  HoleBatchRequest aligned{kRequestHoleBatch, static_cast<uint32_t>(kept.size()), kept.data()};
  ri_file_delegate_base::IOCTL(&aligned);
}

}  // namespace ArchiveApi
