// The module's own OpenSSL library context, with the default and the legacy providers: PKCS #12
// containers made with `openssl pkcs12 -legacy` (RC2, 3DES) and Blowfish need the legacy one, and
// loading it into the host's default context would change the host's cryptography. Made on first
// use (thread-safe), freed when the module is unloaded. Null when a provider cannot be loaded.
#pragma once

#include <openssl/types.h>

namespace Crypto {

OSSL_LIB_CTX* ModuleLibraryContext();

}  // namespace Crypto
