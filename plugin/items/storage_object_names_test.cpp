/*
 * Checks the name templates at their edges, then sends the control request to a file object whose
 * answer the test chooses: accepted, not known, or failed with a given error.
 */
#include "plugin/items/storage_object_names.h"

#include <gtest/gtest.h>

#include <cstring>

#include "plugin/file/model/file_object.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/testing/error_testing.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0x0E5B3A97D1C4F826;

TEST(StorageObjectNames, Table) {
  EXPECT_EQ(GetRankBlobName(0), u"rank_0_blob");
  // The largest 32-bit rank must not turn negative or be cut.
  EXPECT_EQ(GetRankBlobName(4294967295u), u"rank_4294967295_blob");
  EXPECT_EQ(GetBunchName(18446744073709551615ull, u"incr_meta"),
            u"bunch_18446744073709551615_incr_meta");
  EXPECT_EQ(GetBunchName(7, u""), u"bunch_7_");
  EXPECT_EQ(GetBunchName(7, u"{1}"), u"bunch_7_{1}") << "inserted text is not scanned again";
  EXPECT_EQ(GetBunchName(4, GetRankBlobName(2)), u"bunch_4_rank_2_blob");
}

// A file object that keeps the control block it was sent and answers as told.
class ControlledFile : public file_object {
 public:
  void IOCTL(void* request) override {
    // Copies eight bytes, since the request lives only for the duration of the call.
    std::memcpy(block, request, sizeof(block));
    // A set answer wins over `understands`, so a test needs to set just one of them.
    if (answer.HasError()) {
      SetFileObjectError(*this, answer);
    } else if (!understands) {
      // The base class answers as a file that does not know the request, which records 0x4000e.
      file_object::IOCTL(request);
    }
  }
  unsigned char block[8] = {};
  bool understands = true;
  Common::Error answer;
};

TEST(SendHdchRequest, SendsTheBlockAndSwallowsOnlyNotSupported) {
  ControlledFile file;
  SendHdchRequest(TARVO_ERROR_SITE(kSiteConstant), file, 3);
  // Four code bytes, then the value 3 with its lowest byte first.
  const unsigned char expected[8] = {0x48, 0x44, 0x43, 0x48, 3, 0, 0, 0};
  EXPECT_EQ(std::memcmp(file.block, expected, 8), 0);

  ControlledFile plain;
  plain.understands = false;
  SendHdchRequest(TARVO_ERROR_SITE(kSiteConstant), plain, 3);
  EXPECT_FALSE(plain.HasError()) << "0x4000e is no failure and is not left behind";

  ControlledFile failing;
  failing.answer = InitError(TARVO_ERROR_SITE(kSiteConstant), 0x40005);
  const Common::Error error = error_testing::ExpectThrown(
      [&] { SendHdchRequest(TARVO_ERROR_SITE(kSiteConstant), failing, 3); });
  // The file's own code is looked for at the end of the chain, so errors wrapped around it do not
  // matter.
  EXPECT_EQ(error_testing::ChainCodes(error).back(), 0x40005u);
}

}  // namespace
}  // namespace AppBackup
