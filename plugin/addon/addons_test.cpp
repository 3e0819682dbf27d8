#include "plugin/addon/addons.h"

#include <gtest/gtest.h>

#include "plugin/foundation/errors/trace.h"

namespace {

class NoLoaders : public Core::AddonLoaderProvider {
 public:
  std::shared_ptr<Core::AddonsLoader> CreateLoader() override { return nullptr; }
};

// Until the host gives a provider, loaders come from the null provider and load nothing.
TEST(AddonLoaderProvider, TheNullProviderStandsInUntilInitialiseGivesOne) {
  ASSERT_EQ(Core::GetStoredAddonLoaderProvider(), nullptr);
  std::shared_ptr<Core::AddonsLoader> loader = Core::GetAddonLoaderProvider().CreateLoader();
  ASSERT_NE(loader, nullptr);
  const Common::Error error = loader->LoadModule(nullptr);
  EXPECT_EQ(error.GetCode(), 0xc10001u);
  EXPECT_EQ(error.GetText(), u"Null AddonLoader is being used.");
  loader->Reserved();

  NoLoaders provider;
  AppBackup::TarvoSorn::SornPleskAddOn addon;
  const std::int32_t level_before = GetTraceLevel();
  addon.Initialise(Core::AddonInitParams{&provider, 4});
  EXPECT_EQ(GetTraceLevel(), 4);
  EXPECT_EQ(&Core::GetAddonLoaderProvider(), &provider);
  addon.Initialise(Core::AddonInitParams{&provider, level_before});
  EXPECT_EQ(GetTraceLevel(), level_before);
  Core::StoreAddonLoaderProvider(nullptr);  // reported as a change, then back to none
  EXPECT_EQ(Core::GetStoredAddonLoaderProvider(), nullptr);
}

}  // namespace
