/*
 * Computes an HMAC-SHA-256 through function pointers looked up in libcrypto at run time.
 * HmacSha256 takes them from LoadCrypto, which calls OpenCryptoLibrary once and keeps the outcome,
 * while a direct call of OpenCryptoLibrary loads anew.
 */
#include "agents/dbserver/internal/keyed_digest.h"

#include <openssl/opensslv.h>

#include <climits>

#include "agents/base/shared_library.h"

namespace agent::dbserver::internal {
namespace {

// OpenSSL keeps this soname across its 3.x releases.
static_assert(OPENSSL_VERSION_MAJOR == 3, "the soname below is OpenSSL 3's");
constexpr char kCryptoLibrary[] = "libcrypto.so.3";

const base::Result<CryptoLibrary>& LoadCrypto() {
  // A function-local static is initialised once even when threads race to the first call, which is
  // what lets HmacSha256 do without a lock.
  static const base::Result<CryptoLibrary> loaded = OpenCryptoLibrary(kCryptoLibrary);
  return loaded;
}

}  // namespace

base::Result<CryptoLibrary> OpenCryptoLibrary(const char* soname) {
  auto library = base::SharedLibrary::Open(soname, "OpenSSL crypto library");
  if (!library) return library.error();
  CryptoLibrary crypto;
// Expanded for each name in AGENT_CRYPTO_FUNCTIONS, the list that declares the struct's members
// too: a function added there is both declared and looked up, and the first one not found ends the
// opening.
#define AGENT_CRYPTO_LOOKUP(name) \
  if (base::Error err = library->Find(#name, crypto.name)) return err;
  AGENT_CRYPTO_FUNCTIONS(AGENT_CRYPTO_LOOKUP)
#undef AGENT_CRYPTO_LOOKUP
  return crypto;
}

base::Result<Sha256Digest> HmacSha256(std::string_view key, std::string_view message) {
  const auto& crypto = LoadCrypto();
  if (!crypto) return crypto.error();
  // HMAC takes the key's length as an int, so a longer key would change its length in the cast
  // below.
  if (key.size() > INT_MAX) return base::NewError("an HMAC key longer than 2 GiB");
  // OpenSSL 3.0 fails a null key over null data, though both are empty: empty views get a pointer
  // of their own.
  static const unsigned char kNothing = 0;
  const void* key_bytes = key.empty() ? &kNothing : static_cast<const void*>(key.data());
  const auto* data =
      message.empty() ? &kNothing : reinterpret_cast<const unsigned char*>(message.data());
  Sha256Digest mac;
  unsigned int length = 0;
  if (crypto->HMAC(crypto->EVP_sha256(), key_bytes, static_cast<int>(key.size()), data,
                   message.size(), mac.data(), &length) == nullptr ||
      length != mac.size()) {
    return base::NewError("computing an HMAC-SHA-256 failed");
  }
  return mac;
}

}  // namespace agent::dbserver::internal
