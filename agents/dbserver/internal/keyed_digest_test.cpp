#include "agents/dbserver/internal/keyed_digest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace agent::dbserver::internal {
namespace {

std::string Hex(const Sha256Digest& d) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : d) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// RFC 4231 test cases 1, 2, 6 and 7: a short key, a short key and text, and keys longer than a
// block, which are hashed first; and an empty key and message with no bytes behind them, as
// default-made views have: OpenSSL 3.0 fails a null key over null data.
TEST(HmacSha256, Rfc4231) {
  const struct {
    std::string key;
    std::string data;
    const char* mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. "
       "The key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    const auto mac = HmacSha256(c.key, c.data);
    ASSERT_TRUE(mac) << mac.error().Message();
    EXPECT_EQ(Hex(*mac), c.mac);
  }
  const auto empty = HmacSha256(std::string_view(), std::string_view());
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(Hex(*empty), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

// A library missing, or one without the functions, is an error naming it rather than a call
// through a null pointer.
TEST(OpenCryptoLibrary, FailuresSayWhatIsMissing) {
  const struct {
    const char* soname;
    const char* error;
  } cases[] = {
      {"libtarvo-no-such-library.so.9",
       "cannot load the OpenSSL crypto library: libtarvo-no-such-library.so.9"},
      {"libc.so.6", "cannot load the OpenSSL crypto library: libc.so.6 has no HMAC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.soname);
    const auto library = OpenCryptoLibrary(c.soname);
    ASSERT_FALSE(library);
    EXPECT_THAT(library.error().Message(), ::testing::StartsWith(c.error));
  }
}

}  // namespace
}  // namespace agent::dbserver::internal
