// The AES-CBC cipher for an AES key length.
#pragma once

#include <openssl/evp.h>

#include <cstddef>

namespace Crypto::internal {

// AES-128, AES-192 or AES-256 in CBC for 16, 24 or 32 key bytes; null for any other length.
inline const EVP_CIPHER* AesCbc(size_t key_size) {
  switch (key_size) {
    case 16:
      return EVP_aes_128_cbc();
    case 24:
      return EVP_aes_192_cbc();
    case 32:
      return EVP_aes_256_cbc();
    default:
      return nullptr;
  }
}

}  // namespace Crypto::internal
