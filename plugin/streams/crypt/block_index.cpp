#include "plugin/streams/crypt/block_index.h"

#include <algorithm>

#include "plugin/file/model/file_errors.h"
#include "plugin/file/model/volume_requests.h"
#include "plugin/foundation/errors/error_site.h"
#include "plugin/streams/stream_errors.h"

namespace Backup::Streams::Crypto {

namespace {

constexpr uint64_t kIndexSite = 0x2C97E4A05B1D386F;
constexpr uint64_t kWholeRange = ~uint64_t{0};

DecryptionBlock PresentBlock(const std::shared_ptr<ri_file>& container, uint64_t end,
                             bool key_info_outside) {
  DecryptionBlock block;
  block.data = DecryptionData(*container, end, key_info_outside);
  block.container = container;
  return block;
}

DecryptionBlock Placeholder(const std::shared_ptr<ri_file>& container) {
  DecryptionBlock block;
  block.present = false;
  block.container = container;
  return block;
}

[[noreturn]] void RaiseContradiction(DecryptionBlocks& blocks) {
  blocks.clear();
  RaiseError(TARVO_ERROR_SITE(kIndexSite), kStreamFormatError);
}

// Walks the chain backwards volume by volume, preloading each before its trailers are read. False
// when the container answers no volume query at all.
bool InitBlocksByVolumeInfo(const std::shared_ptr<ri_file>& container, uint64_t end,
                            bool key_info_outside, DecryptionBlocks& blocks) {
  uint64_t block_end = end;
  // The lowest container position reached; every answer must lie below it, so the walk ends
  // however the container numbers its volumes.
  uint64_t reached = end;
  VolumeInfoRequest request;
  request.offset = block_end - 1;
  while (request.offset != kNoVolumeOffset || request.volume_number != kNoVolumeNumber) {
    const bool by_number = request.offset == kNoVolumeOffset;
    VolumeInfoRecord record = StoreVolumeInfo(request);
    container->IOCTL(record.data());
    if (container->HasError()) {
      const Common::Error error = TakeFileObjectError(*container);
      if (blocks.empty()) return false;
      blocks.clear();
      RaiseError(TARVO_ERROR_SITE_AT(kIndexSite, "InitBlocksByVolumeInfo", 84), kStreamFileError,
                 error);
    }
    request = LoadVolumeInfo(record.data());
    const uint64_t volume_end = request.volume_start + request.volume_size;
    if (by_number && (volume_end > reached || request.volume_start >= reached ||
                      volume_end < request.volume_start))
      RaiseContradiction(blocks);

    PreloadRegionRecord preload = StorePreloadRegion({request.volume_start, request.volume_size});
    container->IOCTL(preload.data());
    if (container->HasError()) {
      const Common::Error error = TakeFileObjectError(*container);
      if (blocks.empty())
        RaiseError(TARVO_ERROR_SITE_AT(kIndexSite, "InitBlocksByVolumeInfo", 102),
                   kStreamFileError);
      if (error.GetCode() != kFileNotFound) {
        blocks.clear();
        RaiseError(TARVO_ERROR_SITE_AT(kIndexSite, "InitBlocksByVolumeInfo", 112), kStreamFileError,
                   error);
      }
      // A run of missing volumes is one placeholder; the walk goes on with the volume before.
      if (blocks.front().present) blocks.push_front(Placeholder(container));
      reached = request.volume_start;
      request = VolumeInfoRequest{};
      request.volume_number = LoadVolumeInfo(record.data()).volume_number - 1;
      block_end = kWholeRange;
      continue;
    }
    if (block_end == kWholeRange) block_end = volume_end;
    blocks.push_front(PresentBlock(container, block_end, key_info_outside));
    block_end = blocks.front().data.start;
    reached = block_end;
    request = VolumeInfoRequest{};
    request.offset = block_end - 1;  // all ones once the first block is reached
  }
  return true;
}

void InitBlocksByChain(const std::shared_ptr<ri_file>& container, uint64_t end,
                       bool key_info_outside, DecryptionBlocks& blocks) {
  // Each trailer's start lies below its end, so the walk ends.
  for (uint64_t block_end = end; block_end > 0; block_end = blocks.front().data.start)
    blocks.push_front(PresentBlock(container, block_end, key_info_outside));
}

// Placeholders take their extent from their neighbours; version-0 blocks, which record no data
// offset, follow the block before them.
void CompleteBlocks(DecryptionBlocks& blocks) {
  if (!blocks.front().present && blocks.size() > 1) {
    blocks[0].data.size = blocks[1].data.start;
    blocks[0].data.data_length = blocks[1].data.data_offset;
  }
  for (size_t i = 1; i < blocks.size(); ++i) {
    DecryptionData& p = blocks[i].data;
    const DecryptionData& q = blocks[i - 1].data;
    if (blocks[i].present) {
      if (p.trailer_version == 0) p.data_offset = q.data_offset + q.data_length;
      continue;
    }
    // A placeholder is never last: the walk only puts one in front of a present block.
    const DecryptionData& n = blocks[i + 1].data;
    p.data_offset = q.data_offset + q.data_length;
    if (n.trailer_version == 0) {
      blocks.clear();
      RaiseError(TARVO_ERROR_SITE_AT(kIndexSite, "InitDecryptionBlocks", 168), kStreamFileError,
                 MakeFileError(TARVO_ERROR_SITE_AT(kIndexSite, "InitDecryptionBlocks", 169),
                               kFileNotFound));
    }
    if (n.data_offset < p.data_offset || n.start < q.size) RaiseContradiction(blocks);
    p.size = n.start;
    p.start = q.size;
    p.data_length = n.data_offset - p.data_offset;
  }
}

}  // namespace

DecryptionBlocks InitDecryptionBlocks(const std::shared_ptr<ri_file>& container, int64_t end,
                                      bool key_info_outside) {
  DecryptionBlocks blocks;
  if (end <= 0) return blocks;
  const auto block_end = static_cast<uint64_t>(end);
  if (!InitBlocksByVolumeInfo(container, block_end, key_info_outside, blocks))
    InitBlocksByChain(container, block_end, key_info_outside, blocks);
  if (blocks.empty())
    RaiseError(TARVO_ERROR_SITE_AT(kIndexSite, "InitDecryptionBlocks", 145), kStreamFileError);
  CompleteBlocks(blocks);
  return blocks;
}

size_t FindBlockByDataOffset(const DecryptionBlocks& blocks, uint64_t stream_size, uint64_t offset,
                             bool require_present, Common::Error& error) {
  if (offset > stream_size) {
    error = MakeFileError(TARVO_ERROR_SITE_AT(kIndexSite, "FindBlockByDataOffset", 655),
                          kFileEndReached);
    return blocks.size();
  }
  // The last entry starting at or before the offset: an offset equal to a block's data offset is
  // that block's, and the stream's end is the last block's.
  const auto after =
      std::upper_bound(blocks.begin(), blocks.end(), offset,
                       [](uint64_t o, const DecryptionBlock& b) { return o < b.data.data_offset; });
  if (after == blocks.begin()) {
    error = MakeFileError(TARVO_ERROR_SITE_AT(kIndexSite, "FindBlockByDataOffset", 662),
                          kFileEndReached);
    return blocks.size();
  }
  const auto found = std::prev(after);
  if (require_present && !found->present) {
    error =
        MakeFileError(TARVO_ERROR_SITE_AT(kIndexSite, "FindBlockByDataOffset", 669), kFileNotFound);
    return blocks.size();
  }
  return static_cast<size_t>(found - blocks.begin());
}

}  // namespace Backup::Streams::Crypto
