/*
 * Pins the layout of the three volume records by comparing stored bytes with literal ones, then
 * loads fields back to show that both directions agree.
 */
#include "plugin/file/model/volume_requests.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

TEST(VolumeRequests, RecordsArePackedLittleEndianFields) {
  const VolumeInfoRecord info =
      StoreVolumeInfo({0x0102030405060708, 0x1112131415161718, kNoVolumeOffset, -2});
  EXPECT_EQ(Bytes(info.begin(), info.end()),
            (Bytes{'G',  'V',  'I',  'N',  8,    7,    6,    5,    4,    3,    2,
                   1,    0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11, 0xFF, 0xFF,
                   0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF}));
  const VolumeInfoRequest loaded = LoadVolumeInfo(info.data());
  EXPECT_EQ(loaded.volume_start, 0x0102030405060708u);
  EXPECT_EQ(loaded.offset, kNoVolumeOffset);
  EXPECT_EQ(loaded.volume_number, -2);

  const PreloadRegionRecord preload = StorePreloadRegion({0x100, 0x20, 7});
  EXPECT_EQ(
      Bytes(preload.begin(), preload.end()),
      (Bytes{'P', 'R', 'L', 'D', 0, 1, 0, 0, 0, 0, 0, 0, 0x20, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0}));
  EXPECT_EQ(LoadPreloadRegion(preload.data()).length, 0x20u);

  // Stored with zero fields first, so the comparison shows that the answer replaces the fields and
  // leaves the code in place.
  VolumeBoundsRecord bounds = StoreVolumeBounds({});
  AnswerVolumeBounds(bounds.data(), {5, 0x0A00});
  EXPECT_EQ(Bytes(bounds.begin(), bounds.end()),
            (Bytes{'G', 'V', 'B', 'N', 5, 0, 0, 0, 0, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(LoadVolumeBounds(bounds.data()).volume_size, 0x0A00u);
}

}  // namespace
