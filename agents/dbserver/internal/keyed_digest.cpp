#include "agents/dbserver/internal/keyed_digest.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <openssl/opensslv.h>

#include <climits>

namespace agent::dbserver::internal {
namespace {

// OpenSSL keeps this soname across its 3.x releases.
static_assert(OPENSSL_VERSION_MAJOR == 3, "the soname below is OpenSSL 3's");
constexpr char kCryptoLibrary[] = "libcrypto.so.3";

const base::Result<CryptoLibrary>& LoadCrypto() {
  static const base::Result<CryptoLibrary> loaded = OpenCryptoLibrary(kCryptoLibrary);
  return loaded;
}

}  // namespace

base::Result<CryptoLibrary> OpenCryptoLibrary(const char* soname) {
  // The library stays loaded for the process: names are computed at any time.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return base::NewError(fmt::format("cannot load the OpenSSL crypto library: {}", ::dlerror()));
  }
  CryptoLibrary library;
#define AGENT_CRYPTO_LOOKUP(name)                                                            \
  library.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name));                \
  if (library.name == nullptr) {                                                             \
    return base::NewError(                                                                   \
        fmt::format("cannot load the OpenSSL crypto library: {} has no {}", soname, #name)); \
  }
  AGENT_CRYPTO_FUNCTIONS(AGENT_CRYPTO_LOOKUP)
#undef AGENT_CRYPTO_LOOKUP
  return library;
}

base::Result<Sha256Digest> HmacSha256(std::string_view key, std::string_view message) {
  const auto& crypto = LoadCrypto();
  if (!crypto) return crypto.error();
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
