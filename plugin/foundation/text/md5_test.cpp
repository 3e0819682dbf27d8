/*
 * Checks MD5 digests against fixed known values and against OpenSSL on random buffers, then checks
 * an empty update between pieces and the reuse of a finished context. Digests are compared as
 * lower-case hex text, so a failure prints readable values.
 */
#include "plugin/foundation/text/md5.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

// Two hex digits per byte with a leading zero, so 16 bytes give 32 characters and 0x0c becomes
// "0c". The third char of the pair holds the NUL that snprintf writes.
std::string Hex(const uint8_t (&digest)[kMd5DigestBytes]) {
  std::string text;
  for (uint8_t byte : digest) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", byte);
    text += pair;
  }
  return text;
}

std::string DigestOf(const void* data, size_t size) {
  Md5Context context;
  Md5Init(context);
  Md5Update(context, data, size);
  uint8_t digest[kMd5DigestBytes];
  Md5Final(digest, context);
  return Hex(digest);
}

// EVP_Digest returns 1 on success. The check is an EXPECT because a fatal ASSERT needs a function
// that returns void.
std::string EvpDigestOf(const std::vector<uint8_t>& data) {
  uint8_t digest[kMd5DigestBytes];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr), 1);
  return Hex(digest);
}

TEST(Md5, MatchesTheReferenceSuite) {
  const struct {
    std::string message;
    std::string digest;
  } kSuite[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890"
       "1234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : kSuite) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(DigestOf(c.message.data(), c.message.size()), c.digest);
  }
}

// Sizes around the block and padding edges, fed whole and in uneven pieces.
TEST(Md5, AgreesWithOpenSslOnRandomBuffers) {
  // A fixed seed makes the buffers and the piece sizes repeat from run to run.
  std::mt19937 random(20261216);
  // Padding needs one marker byte and eight length bytes. A message of 55 bytes still fits one
  // block, 55 + 1 + 8 = 64, while 56 needs a second; 119 and 120 repeat that edge one block later.
  for (size_t size : {1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u, 65537u}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> data(size);
    for (auto& byte : data) byte = static_cast<uint8_t>(random());
    const std::string expected = EvpDigestOf(data);
    EXPECT_EQ(DigestOf(data.data(), data.size()), expected);

    Md5Context context;
    Md5Init(context);
    for (size_t at = 0; at < size;) {
      // Pieces run from 0 to 96 bytes, cut to what is left. A zero piece just goes round again,
      // and one above 64 can complete a held block and still leave bytes over.
      const size_t piece = std::min<size_t>(random() % 97, size - at);
      Md5Update(context, data.data() + at, piece);
      at += piece;
    }
    uint8_t digest[kMd5DigestBytes];
    Md5Final(digest, context);
    EXPECT_EQ(Hex(digest), expected);
  }
}

// An empty span (a null pointer) between pieces, with part of a block held, changes nothing.
TEST(Md5, EmptyNullSpanIsANoOp) {
  Md5Context context;
  Md5Init(context);
  Md5Update(context, "a", 1);
  Md5Update(context, nullptr, 0);
  Md5Update(context, "bc", 2);
  uint8_t digest[kMd5DigestBytes];
  Md5Final(digest, context);
  EXPECT_EQ(Hex(digest), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5, FinalWipesTheContext) {
  Md5Context context;
  Md5Init(context);
  Md5Update(context, "", 0);
  uint8_t digest[kMd5DigestBytes];
  Md5Final(digest, context);
  EXPECT_EQ(Hex(digest), "d41d8cd98f00b204e9800998ecf8427e");
  // Finalized again without Md5Init, the context starts from zeros instead of the MD5 start
  // values. If it had merely been set back to its initial state, the empty-message digest would
  // come out a second time.
  Md5Final(digest, context);
  EXPECT_NE(Hex(digest), "d41d8cd98f00b204e9800998ecf8427e");
}

}  // namespace
