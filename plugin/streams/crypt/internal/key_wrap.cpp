/*
 * Encrypts a data key under a derived key with unpadded AES-CBC, and reverses it. Keys of 16 and
 * 32 bytes are whole blocks and take one pass; 24 bytes use ciphertext stealing so that the
 * wrapped form stays 24 long. The check value reuses the same cipher helper and the SHA-256
 * derivation.
 */
#include "plugin/streams/crypt/internal/key_wrap.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "plugin/streams/crypt/internal/aes_cbc.h"
#include "plugin/streams/crypt/key_derivation.h"

namespace Crypto::internal {

namespace {

constexpr size_t kBlock = 16;

// Whole blocks through AES-CBC, padding off.
bool Cbc(bool encrypt, std::span<const uint8_t> key, const uint8_t* iv, const uint8_t* in,
         size_t size, uint8_t* out) {
  const EVP_CIPHER* cipher = AesCbc(key.size());
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                          &EVP_CIPHER_CTX_free);
  int written = 0;
  // Without padding, whole blocks come out entirely in the update, so no final call is needed. A
  // size that is not a multiple of 16 leaves `written` short and gives false.
  return cipher != nullptr && context &&
         EVP_CipherInit_ex(context.get(), cipher, nullptr, key.data(), iv, encrypt ? 1 : 0) == 1 &&
         EVP_CIPHER_CTX_set_padding(context.get(), 0) == 1 &&
         EVP_CipherUpdate(context.get(), out, &written, in, static_cast<int>(size)) == 1 &&
         static_cast<size_t>(written) == size;
}

}  // namespace

// `derived` and `salt` must each hold at least as many bytes as the key; nothing here checks it.
// The IV is the salt's bytes l - 16 to l - 1.
std::vector<uint8_t> WrapKey(std::span<const uint8_t> derived, std::span<const uint8_t> salt,
                             std::span<const uint8_t> key) {
  const size_t l = key.size();
  const std::span<const uint8_t> aes_key = derived.first(l);
  std::vector<uint8_t> wrapped(l);
  if (l != 24) {
    if (!Cbc(true, aes_key, salt.data() + l - kBlock, key.data(), l, wrapped.data())) return {};
    return wrapped;
  }
  uint8_t padded[32] = {};
  std::memcpy(padded, key.data(), 24);
  uint8_t cipher[32];
  if (!Cbc(true, aes_key, salt.data() + 8, padded, 32, cipher)) return {};
  std::memcpy(wrapped.data(), cipher + 16, 16);  // C2
  // The 8 bytes cut off are not lost: the zeros padding the second block let unwrapping read them
  // from C2.
  std::memcpy(wrapped.data() + 16, cipher, 8);   // C1, cut
  return wrapped;
}

std::vector<uint8_t> UnwrapKey(std::span<const uint8_t> derived, std::span<const uint8_t> salt,
                               std::span<const uint8_t> wrapped) {
  const size_t l = wrapped.size();
  const std::span<const uint8_t> aes_key = derived.first(l);
  std::vector<uint8_t> key(l);
  if (l != 24) {
    if (!Cbc(false, aes_key, salt.data() + l - kBlock, wrapped.data(), l, key.data())) return {};
    return key;
  }
  // D = AES^-1(C2) = C1 xor (P2, 0...): its first 8 bytes give P2, its last 8 complete C1.
  const uint8_t zero_iv[kBlock] = {};
  uint8_t d[kBlock];
  if (!Cbc(false, aes_key, zero_iv, wrapped.data(), kBlock, d)) return {};
  for (size_t i = 0; i < 8; ++i) key[16 + i] = d[i] ^ wrapped[16 + i];
  uint8_t c1[kBlock];
  std::memcpy(c1, wrapped.data() + 16, 8);
  std::memcpy(c1 + 8, d + 8, 8);
  // With C1 whole again, the first 16 key bytes decrypt as an ordinary CBC block.
  if (!Cbc(false, aes_key, salt.data() + 8, c1, kBlock, key.data())) return {};
  return key;
}

bool MakeCheckValue(std::span<const uint8_t> key, std::span<const uint8_t, 16> r, uint8_t (&v)[4]) {
  const uint8_t zero_iv[kBlock] = {};
  uint8_t e[kBlock];
  uint8_t derived[kDerivedKeyBytes];
  // A zero IV makes this a plain AES encryption of the one block `r`.
  if (!Cbc(true, key, zero_iv, r.data(), kBlock, e) || !DeriveKeySha256(e, r, derived))
    return false;
  std::memcpy(v, derived, 4);
  return true;
}

}  // namespace Crypto::internal
