#include "plugin/foundation/system/resource_callback_registry.h"

#include <algorithm>
#include <mutex>

namespace {

struct Registry {
  // Recursive: a callback that looks up a catalog text registers the loader again, which the
  // registry must see as already present rather than deadlock on.
  std::recursive_mutex mutex;
  std::vector<RegistryCallback> callbacks;
  size_t nesting = 0;  // callbacks running on the lock's owner
};

Registry& GetRegistry() {
  // Callers that remove their callback at exit registered that handler after this object was
  // made, so it runs before the registry is destroyed.
  static Registry registry;
  return registry;
}

// Restores the nesting count however the callback leaves.
class NestingScope {
 public:
  explicit NestingScope(size_t& nesting) : nesting_(nesting) { ++nesting_; }
  ~NestingScope() { --nesting_; }
  NestingScope(const NestingScope&) = delete;
  NestingScope& operator=(const NestingScope&) = delete;

 private:
  size_t& nesting_;
};

}  // namespace

void AddRegistryCallback(RegistryCallback callback) {
  Registry& registry = GetRegistry();
  std::lock_guard lock(registry.mutex);
  auto& callbacks = registry.callbacks;
  if (std::find(callbacks.begin(), callbacks.end(), callback) != callbacks.end()) return;
  const size_t behind = std::min(registry.nesting, callbacks.size());
  callbacks.insert(callbacks.end() - static_cast<std::ptrdiff_t>(behind), callback);
  NestingScope scope(registry.nesting);
  callback();
}

void RemoveRegistryCallback(RegistryCallback callback) {
  Registry& registry = GetRegistry();
  std::lock_guard lock(registry.mutex);
  std::erase(registry.callbacks, callback);
}

std::vector<RegistryCallback> ListRegistryCallbacks() {
  Registry& registry = GetRegistry();
  std::lock_guard lock(registry.mutex);
  return registry.callbacks;
}
