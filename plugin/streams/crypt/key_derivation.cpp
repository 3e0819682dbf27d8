/*
 * Turns a password and salt into key bytes by four schemes. The salted SHA-256 loop is written
 * here over one reused digest context, PBKDF2 and scrypt are handed to libcrypto, and MD5-crypt is
 * built from the MD5 functions. The functions share no state.
 */
#include "plugin/streams/crypt/key_derivation.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "plugin/foundation/text/md5.h"

namespace Crypto {

namespace {

constexpr int kSha256Rounds = 1000;

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Hashes `first` and `second` as one joined message. The init call restarts the context, so one
// context serves all rounds.
bool Sha256Of(EVP_MD_CTX* context, std::span<const uint8_t> first, std::span<const uint8_t> second,
              uint8_t (&out)[kDerivedKeyBytes]) {
  return EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1 &&
         EVP_DigestUpdate(context, first.data(), first.size()) == 1 &&
         EVP_DigestUpdate(context, second.data(), second.size()) == 1 &&
         EVP_DigestFinal_ex(context, out, nullptr) == 1;
}

}  // namespace

bool DeriveKeySha256(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                     uint8_t (&out)[kDerivedKeyBytes]) {
  DigestContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || !Sha256Of(context.get(), password, salt, out)) return false;
  // With the hash before the loop this makes 1001 in total. Changing the count changes every
  // derived key.
  for (int i = 0; i < kSha256Rounds; ++i) {
    uint8_t previous[kDerivedKeyBytes];
    std::copy(std::begin(out), std::end(out), previous);
    if (!Sha256Of(context.get(), previous, salt, out)) return false;
  }
  return true;
}

// The sizes and `iterations` are cast to int, so they must fit in one.
bool DeriveKeyPbkdf2(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                     uint32_t iterations, uint8_t (&out)[kDerivedKeyBytes]) {
  return PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()),
                           static_cast<int>(password.size()), salt.data(),
                           static_cast<int>(salt.size()), static_cast<int>(iterations),
                           EVP_sha256(), kDerivedKeyBytes, out) == 1;
}

// For n = 1024, r = 8, p = 16 the bound is 1050624 + 16384 + 65536 = 1132544 bytes. The 128ull
// factors keep the products in 64 bits.
bool DeriveKeyScrypt(std::span<const uint8_t> password, std::span<const uint8_t> salt, uint64_t n,
                     uint32_t r, uint32_t p, uint8_t (&out)[kDerivedKeyBytes]) {
  // The table and the lanes' blocks; the library refuses anything above the bound it is given.
  const uint64_t memory = 128ull * r * (n + 2) + 128ull * r * p + (1u << 16);
  return EVP_PBE_scrypt(reinterpret_cast<const char*>(password.data()), password.size(),
                        salt.data(), salt.size(), n, r, p, memory, out, kDerivedKeyBytes) == 1;
}

void Md5CryptDigest(uint8_t (&buffer)[20], std::span<const uint8_t> password) {
  constexpr char kMagic[] = "$1$";
  // A view of the buffer's own first 4 bytes. The result is written behind them, so the salt stays
  // intact.
  const std::span<const uint8_t> salt(buffer, 4);
  const size_t size = password.size();
  uint8_t alternate[kMd5DigestBytes];
  Md5Context context;
  Md5Init(context);
  Md5Update(context, password.data(), size);
  Md5Update(context, salt.data(), salt.size());
  Md5Update(context, password.data(), size);
  Md5Final(alternate, context);

  Md5Init(context);
  Md5Update(context, password.data(), size);
  Md5Update(context, kMagic, 3);
  Md5Update(context, salt.data(), salt.size());
  // Feeds as many bytes of the alternate digest as the password has: for 20 bytes, 16 and then 4.
  for (size_t left = size; left > 0; left -= std::min<size_t>(left, kMd5DigestBytes))
    Md5Update(context, alternate, std::min<size_t>(left, kMd5DigestBytes));
  const uint8_t zero = 0;
  // Walks the bits of the length from the lowest: a set bit adds a zero byte, a clear one the
  // password's first byte. Length 5 (binary 101) gives zero, first byte, zero. An empty password
  // skips the loop, so its first byte is not read.
  for (size_t i = size; i != 0; i >>= 1) Md5Update(context, (i & 1) ? &zero : password.data(), 1);
  uint8_t digest[kMd5DigestBytes];
  Md5Final(digest, context);

  // The scheme's 1000 rounds, mixing password, salt and digest in a fixed pattern.
  for (int i = 0; i < 1000; ++i) {
    Md5Init(context);
    if (i & 1) {
      Md5Update(context, password.data(), size);
    } else {
      Md5Update(context, digest, kMd5DigestBytes);
    }
    // Round 21 is divisible by 3 and by 7, so it hashes only password and digest; round 1 takes
    // password, salt, password, digest.
    if (i % 3) Md5Update(context, salt.data(), salt.size());
    if (i % 7) Md5Update(context, password.data(), size);
    if (i & 1) {
      Md5Update(context, digest, kMd5DigestBytes);
    } else {
      Md5Update(context, password.data(), size);
    }
    Md5Final(digest, context);
  }
  std::copy(std::begin(digest), std::end(digest), buffer + 4);
}

}  // namespace Crypto
