/*
 * Maps each operation onto one POSIX thread-specific data call, turning its error codes into a
 * bool or OUT_OF_INDEXES.
 */
#include "plugin/foundation/threads/tls.h"

#include <pthread.h>

#include "plugin/foundation/errors/safe_assert.h"

namespace Common {

namespace {

pthread_key_t ToKey(std::int32_t key) { return static_cast<pthread_key_t>(key); }

}  // namespace

std::int32_t Tls::Allocate(void (*destructor)(void*)) {
  pthread_key_t key;
  if (pthread_key_create(&key, destructor) != 0) return OUT_OF_INDEXES;
  return static_cast<std::int32_t>(key);
}

bool Tls::Free(std::int32_t key) {
  if (key == OUT_OF_INDEXES) SafeAssertFailed("key != Common::Tls::OUT_OF_INDEXES", "tls_unix", 29);
  // Deleting a key runs no destructors, so values still stored under it in any thread must be
  // released by their owners.
  return pthread_key_delete(ToKey(key)) == 0;
}

void* Tls::GetValue(std::int32_t key) {
  if (key == OUT_OF_INDEXES) SafeAssertFailed("key != Common::Tls::OUT_OF_INDEXES", "tls_unix", 35);
  return pthread_getspecific(ToKey(key));
}

bool Tls::SetValue(std::int32_t key, void* value) {
  if (key == OUT_OF_INDEXES) SafeAssertFailed("key != Common::Tls::OUT_OF_INDEXES", "tls_unix", 41);
  // Replaces the calling thread's value only; the destructor is not run for the old one.
  return pthread_setspecific(ToKey(key), value) == 0;
}

}  // namespace Common
