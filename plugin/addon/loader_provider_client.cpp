// The process-wide holder of the host's addon loader provider, shared by both addons, and the null
// provider that stands in while the host has given none.
#include <mutex>

#include "plugin/addon/addons.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/foundation/errors/trace.h"
#include "plugin/foundation/threads/mutex.h"

namespace Core {
namespace {

constexpr uint64_t kSiteConstant = 0x6B21D0F4C83A5E17;
constexpr uint32_t kNullAddonLoaderErrorCode = 0xc10001;

class NullAddonLoader : public AddonsLoader {
 public:
  Common::Error LoadModule(void*) override {
    return InitErrorWithAnsiMessage(TARVO_ERROR_SITE(kSiteConstant), kNullAddonLoaderErrorCode,
                                    "Null AddonLoader is being used.");
  }
  void Reserved() override {}
};

class NullAddonLoaderProvider : public AddonLoaderProvider {
 public:
  std::shared_ptr<AddonsLoader> CreateLoader() override {
    return std::make_shared<NullAddonLoader>();
  }
};

NullAddonLoaderProvider null_provider;
Mutex provider_lock;  // usable before static construction: addons may be built that early
AddonLoaderProvider* stored_provider = nullptr;

}  // namespace

AddonLoaderProvider* GetStoredAddonLoaderProvider() {
  std::lock_guard<Mutex> hold(provider_lock);
  return stored_provider;
}

AddonLoaderProvider& GetAddonLoaderProvider() {
  AddonLoaderProvider* stored = GetStoredAddonLoaderProvider();
  return stored != nullptr ? *stored : null_provider;
}

void StoreAddonLoaderProvider(AddonLoaderProvider* provider) {
  std::lock_guard<Mutex> hold(provider_lock);
  if (stored_provider != nullptr && stored_provider != provider) {
    SafeAssertFailed("!\"AddonLoaderProviderClient: global instance is being set more than once.\"",
                     "loader_provider_client", 37);
  }
  stored_provider = provider;
}

void AddonImpl::Initialise(const AddonInitParams& params) {
  StoreAddonLoaderProvider(params.provider);
  SetTraceLevel(params.trace_level);
}

}  // namespace Core
