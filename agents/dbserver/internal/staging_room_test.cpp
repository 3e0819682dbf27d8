/*
 * Pins the arithmetic of the room check and the wording of its refusal on plain numbers, without a
 * file system or a server.
 */
#include "agents/dbserver/internal/staging_room.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace agent::dbserver::internal {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

TEST(StagingRoom, AFifthMoreAndSomeSpareAreNeeded) {
  EXPECT_EQ(RoomNeeded(0), 64 * kMiB);
  // 100 MiB, a fifth of it (20) and the spare 64 make 184.
  EXPECT_EQ(RoomNeeded(100 * kMiB), 184 * kMiB);
  // The sum would pass the largest 64-bit value, so it stops there.
  EXPECT_EQ(RoomNeeded(std::numeric_limits<std::uint64_t>::max() - kMiB),
            std::numeric_limits<std::uint64_t>::max());

  // Exactly the needed room is enough; one byte less, below, is refused and shown as 183.9, not
  // 184.0.
  EXPECT_FALSE(CheckRoom("web1_d", "/var/lib/mysql", 100 * kMiB, 184 * kMiB));
  const base::Error short_by_a_byte =
      CheckRoom("web1_d", "/var/lib/mysql", 100 * kMiB, 184 * kMiB - 1);
  EXPECT_EQ(short_by_a_byte.Message(),
            "not enough room to restore database web1_d: its tables take 100.0 MiB in the backup, "
            "and staging them beside the live ones needs 184.0 MiB free in the host's data "
            "directory /var/lib/mysql, which has 183.9 MiB free; nothing was changed");
  // 1.5 + 0.3 + 64 is 65.8; the fifth is cut to whole bytes, so only rounding up shows 65.8.
  EXPECT_THAT(CheckRoom("web1_d", "/var/lib/mysql", 3 * kMiB / 2, 40 * kMiB).Message(),
              ::testing::HasSubstr("take 1.5 MiB in the backup, and staging them beside the live "
                                   "ones needs 65.8 MiB free in the host's data directory "
                                   "/var/lib/mysql, which has 40.0 MiB free"));
}

}  // namespace
}  // namespace agent::dbserver::internal
