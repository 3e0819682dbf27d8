#include "plugin/foundation/system/safe_close.h"

#include <dlfcn.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "plugin/foundation/system/safe_close_mode.h"

namespace {

using CloseFunction = int (*)(int);
using FcloseFunction = int (*)(FILE*);

// Set in a forked child; plain flag because the child is single-threaded.
bool check_disabled = false;

void* ResolveLibcSymbol(const char* name) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer must see every close (its interceptor comes first in the global scope), or it
  // takes a descriptor number that another thread reuses for a race.
  return dlsym(RTLD_DEFAULT, name);
#else
  void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  if (libc == nullptr) libc = dlopen("libc.so.6", RTLD_NOW);
  return libc == nullptr ? nullptr : dlsym(libc, name);
#endif
}

template <typename Function>
Function Resolve(std::atomic<Function>& cache, const char* name) {
  Function function = cache.load(std::memory_order_acquire);
  if (function == nullptr) {
    function = reinterpret_cast<Function>(ResolveLibcSymbol(name));
    cache.store(function, std::memory_order_release);
  }
  if (function == nullptr) {
    if (GetSafeCloseMode() == kSafeCloseBreak) raise(SIGTRAP);
    std::abort();
  }
  return function;
}

int React(int result) {
  switch (GetSafeCloseMode()) {
    case kSafeCloseBreak:
      raise(SIGTRAP);
      return result;
    case kSafeCloseAbort:
      std::abort();
    default:
      return result;
  }
}

std::atomic<CloseFunction> libc_close{nullptr};
std::atomic<FcloseFunction> libc_fclose{nullptr};

}  // namespace

int SafeClose(int descriptor) {
  const int result = Resolve(libc_close, "close")(descriptor);
  if (result != 0 && errno == EBADF && !check_disabled) return React(result);
  return result;
}

int SafeFclose(FILE* stream) {
  const int result = Resolve(libc_fclose, "fclose")(stream);
  if (result != 0 && !check_disabled) return React(result);
  return result;
}

void PrepareSafeClose() {
  Resolve(libc_close, "close");
  Resolve(libc_fclose, "fclose");
}

void DisableSafeCloseChecks() { check_disabled = true; }
