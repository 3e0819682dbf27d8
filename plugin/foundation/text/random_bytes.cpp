/*
 * Fills a buffer from getrandom, repeating the call until all bytes have arrived. The function
 * pointer is atomic and read once per request, so a swap by a test never mixes two sources within
 * one request.
 */
#include "plugin/foundation/text/random_bytes.h"

#include <errno.h>
#include <sys/random.h>

#include <atomic>

#include "plugin/foundation/errors/safe_assert.h"

namespace {

std::atomic<GetrandomFunction> getrandom_function{&getrandom};

}  // namespace

bool GetRandomBytes(void* buffer, std::uint32_t size, bool strong) {
  const GetrandomFunction read_random = getrandom_function.load();
  auto* out = static_cast<unsigned char*>(buffer);
  std::uint32_t remaining = size;
  while (remaining > 0) {
    const ssize_t got = read_random(out, remaining, strong ? GRND_RANDOM : 0);
    if (got < 0) {
      // A signal interrupted the call; nothing was delivered, so the same range is requested
      // again.
      if (errno == EINTR) continue;
      SafeAssertFailed("!\"Can't read from random device\"", "random", 191);
      return false;
    }
    out += got;
    remaining -= static_cast<std::uint32_t>(got);
  }
  return true;
}

GetrandomFunction TEST_SetGetrandom(GetrandomFunction function) {
  return getrandom_function.exchange(function);
}
