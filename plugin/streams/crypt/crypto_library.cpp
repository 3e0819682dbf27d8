/*
 * Builds one OpenSSL library context with two providers on the first request and hands out the
 * same pointer afterwards, tearing it down at module exit, or at once if a provider fails to load.
 */
#include "plugin/streams/crypt/crypto_library.h"

#include <openssl/crypto.h>
#include <openssl/provider.h>

#include <mutex>

#include "plugin/foundation/system/module_exit.h"

namespace Crypto {

namespace {

struct Library {
  OSSL_LIB_CTX* context = nullptr;
  OSSL_PROVIDER* default_provider = nullptr;
  OSSL_PROVIDER* legacy_provider = nullptr;
};

Library library;
std::once_flag library_once;

void FreeLibrary() {
  if (library.legacy_provider != nullptr) OSSL_PROVIDER_unload(library.legacy_provider);
  if (library.default_provider != nullptr) OSSL_PROVIDER_unload(library.default_provider);
  OSSL_LIB_CTX_free(library.context);
  // Clearing the pointers leaves a second run nothing to free: after a failed load, LoadLibrary
  // has already called this, and the exit handler calls it again.
  library = Library();
}

void LoadLibrary() {
  library.context = OSSL_LIB_CTX_new();
  if (library.context == nullptr) return;
  library.default_provider = OSSL_PROVIDER_load(library.context, "default");
  library.legacy_provider = OSSL_PROVIDER_load(library.context, "legacy");
  RunAtModuleExit<FreeLibrary>();
  if (library.default_provider == nullptr || library.legacy_provider == nullptr) FreeLibrary();
}

}  // namespace

OSSL_LIB_CTX* ModuleLibraryContext() {
  std::call_once(library_once, LoadLibrary);
  return library.context;
}

}  // namespace Crypto
