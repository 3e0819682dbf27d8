#pragma once
// HMAC-SHA-256 for the host-side names of a database restore: names that only the holder of the
// key can compute. OpenSSL's libcrypto computes it, opened at the first use instead of linked: the
// agents link only the C library, so that no command's start pays for loading and relocating
// what it does not use (thaw's start is time that the sites' writes wait for). A restore has
// connected to the host's server before it names anything, and the MariaDB client library has
// brought libcrypto in by then, so the opening costs it nothing. Thread-safe.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "agents/base/result.h"

namespace agent::dbserver::internal {

using Sha256Digest = std::array<std::uint8_t, 32>;

// `message`'s MAC under `key`. Fails ("cannot load the OpenSSL crypto library: ...") when
// libcrypto cannot be opened; the library is opened once for the process and a failure is kept
// and returned on every call.
base::Result<Sha256Digest> HmacSha256(std::string_view key, std::string_view message);

// libcrypto's functions that HmacSha256 calls, under their own names and signatures.
#define AGENT_CRYPTO_FUNCTIONS(X) \
  X(HMAC)                         \
  X(EVP_sha256)

struct CryptoLibrary {
#define AGENT_CRYPTO_MEMBER(name) decltype(&::name) name = nullptr;
  AGENT_CRYPTO_FUNCTIONS(AGENT_CRYPTO_MEMBER)
#undef AGENT_CRYPTO_MEMBER
};

// Opens `soname` and looks the functions up, every call anew (HmacSha256 does it once).
base::Result<CryptoLibrary> OpenCryptoLibrary(const char* soname);

}  // namespace agent::dbserver::internal
