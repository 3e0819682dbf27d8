#include "plugin/foundation/system/resource_callback_registry.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <vector>

namespace {

struct Registry {
  // Recursive: a callback that looks up a catalog text registers the loader again, which the
  // registry must see as already present rather than deadlock on.
  std::recursive_mutex mutex;
  std::vector<RegistryCallback> callbacks;  // sorted by address
  int nesting = 0;                          // callbacks running on the lock's owner
};

Registry& GetRegistry() {
  // Callers that remove their callback at exit registered that handler after this object was
  // made, so it runs before the registry is destroyed.
  static Registry registry;
  return registry;
}

}  // namespace

void AddRegistryCallback(RegistryCallback callback) {
  Registry& registry = GetRegistry();
  std::lock_guard lock(registry.mutex);
  auto at = std::lower_bound(registry.callbacks.begin(), registry.callbacks.end(), callback,
                             std::less<RegistryCallback>());
  if (at != registry.callbacks.end() && *at == callback) return;
  registry.callbacks.insert(at, callback);
  ++registry.nesting;
  callback();
  --registry.nesting;
}

void RemoveRegistryCallback(RegistryCallback callback) {
  Registry& registry = GetRegistry();
  std::lock_guard lock(registry.mutex);
  auto at = std::lower_bound(registry.callbacks.begin(), registry.callbacks.end(), callback,
                             std::less<RegistryCallback>());
  if (at != registry.callbacks.end() && *at == callback) registry.callbacks.erase(at);
}
