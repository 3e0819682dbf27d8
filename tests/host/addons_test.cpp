// The plug-in's entry as the host meets it: the module loaded with dlopen, `LoadAddons` found by
// name, the addons driven through their virtual operations.
#include <gtest/gtest.h>
#include <stdio.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/skrivo/skrivo.h"
#include "plugin/addon/app_aware.h"
#include "tests/host/plugin_module.h"
#include "tests/host/process_threads.h"
#include "tests/host/recording_host.h"

namespace {

using LoadAddonsFunction = void (*)(HostAddonLoader*);

// Itanium ABI encoding of the type `AppAware::AddOn*`: P for pointer, N and E around the nested
// name, and each part led by its length, as in 8AppAware and 5AddOn. Renaming the type or its
// namespace changes the key.
constexpr char kAddOnKey[] = "PN8AppAware5AddOnE";
constexpr char kCpanelKey[] = "PN9AppBackup9TarvoSorn15SornCpanelAddOnE";
constexpr char kPleskKey[] = "PN9AppBackup9TarvoSorn14SornPleskAddOnE";
constexpr char kAssertionText[] = "global instance is being set more than once";

class AddonsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(module_.IsLoaded()) << module_.GetLoadError();
    load_addons_ = module_.FindFunction<LoadAddonsFunction>("LoadAddons");
    ASSERT_NE(load_addons_, nullptr);
    // Drops whatever loading traced, so that the first call of Assertions counts the test's own
    // records only.
    skrivo::TakeTraceRecords();
  }

  // Assertion reports traced since the last call.
  static int Assertions() {
    int count = 0;
    for (const auto& record : skrivo::TakeTraceRecords()) {
      // Narrowed unit by unit, which is enough to find the plain ASCII assertion text.
      const std::string text(record.text.begin(), record.text.end());
      if (text.find(kAssertionText) != std::string::npos) ++count;
    }
    return count;
  }

  // Cast hands back a bare `void*`, so the static_cast holds only if that address is already the
  // AddOn part of the object. CastAnswersByTheMangledPointerTypeName checks this.
  static AppAware::AddOn* AddOnPart(Core::Addon& addon) {
    return static_cast<AppAware::AddOn*>(addon.Cast(kAddOnKey));
  }

  host::PluginModule module_{TARVO_PLUGIN_PATH};
  LoadAddonsFunction load_addons_ = nullptr;
  // Declared after the module: destroyed before it is unloaded.
  host::RecordingAddonLoader loader_;
};

TEST_F(AddonsTest, BothAddonsAreOfferedWithTheirIdentity) {
  load_addons_(&loader_);
  ASSERT_EQ(loader_.offered, (std::vector<std::string>{"CPanelSornAgent", "PleskSornAgent"}));
  // Fatal on purpose: the loop below indexes both addons.
  ASSERT_EQ(loader_.addons.size(), 2u);
  const struct {
    const char* id;
  } expected[] = {{"8F0372E1-9FED-42C3-8F8D-664FDD223C5E"},
                  {"7D420DD3-F162-4036-98EC-B56C283A57DB"}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(loader_.offered[i]);
    Core::Addon& addon = *loader_.addons[i];
    EXPECT_EQ(addon.GetName(), loader_.offered[i]);
    EXPECT_EQ(addon.GetVersion(), 1);
    AppAware::AddOn* part = AddOnPart(addon);
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part->GetId(), expected[i].id);
    host::RecordingGroupRegistry registry;
    part->RegisterGroups(registry);
    // The trailing space in "SetText " belongs to the expected record.
    EXPECT_EQ(registry.calls, (std::vector<std::string>{"AddGroup TarvoGroupId", "SetText "}));
    part->Reserved1();
    part->Reserved2();
    part->Reserved3();
    // The returned snapshot is a temporary, destroyed at the end of this statement without ever
    // having saved anything.
    EXPECT_NE(part->CreateSnapshot(), nullptr);
  }
}

TEST_F(AddonsTest, CastAnswersByTheMangledPointerTypeName) {
  load_addons_(&loader_);
  ASSERT_EQ(loader_.addons.size(), 2u);
  const char* const own_keys[] = {kCpanelKey, kPleskKey};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(loader_.offered[i]);
    Core::Addon& addon = *loader_.addons[i];
    // The index flips between the two: for i = 0 this is the Plesk key, for i = 1 the cPanel key.
    const char* other_key = own_keys[1 - i];
    // Results are compared as plain addresses, so a pointer to the wrong base part fails even when
    // it lies in the right object. The last key differs from kAddOnKey by one trailing space, so a
    // prefix match is not enough.
    const struct {
      const char* name;
      void* expected;
    } cases[] = {
        {nullptr, nullptr},
        {kAddOnKey, dynamic_cast<AppAware::AddOn*>(&addon)},
        {own_keys[i], dynamic_cast<void*>(&addon)},  // the whole object
        {other_key, nullptr},
        {"", nullptr},
        {"PN8AppAware8SnapshotE", nullptr},
        {"PN8AppAware5AddOnE ", nullptr},
    };
    // A failed dynamic_cast in the table would give null, and a null from Cast would then pass as
    // equal. This rules that out.
    ASSERT_NE(AddOnPart(addon), nullptr);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name == nullptr ? "null" : c.name);
      EXPECT_EQ(addon.Cast(c.name), c.expected);
    }
  }
}

TEST_F(AddonsTest, RefusedAddonsAreDestroyedAndLoadingGoesOn) {
  host::RecordingAddonLoader refusing(/*refuse=*/true);
  load_addons_(&refusing);
  // Both names must appear: refusing the first addon must not keep the second from being offered.
  EXPECT_EQ(refusing.offered, (std::vector<std::string>{"CPanelSornAgent", "PleskSornAgent"}));
  EXPECT_TRUE(refusing.addons.empty());
  // The module is none the worse: a second call hands out working addons.
  load_addons_(&loader_);
  ASSERT_EQ(loader_.addons.size(), 2u);
  EXPECT_EQ(loader_.addons[1]->GetName(), "PleskSornAgent");
  load_addons_(nullptr);  // nobody to offer them to
}

TEST_F(AddonsTest, InitialiseKeepsOneProviderAndReportsAChange) {
  load_addons_(&loader_);
  ASSERT_EQ(loader_.addons.size(), 2u);
  Core::Addon& cpanel = *loader_.addons[0];
  Core::Addon& plesk = *loader_.addons[1];
  host::RecordingProvider first;
  host::RecordingProvider second;
  // The steps depend on their order, because the kept provider carries over from one to the next
  // and is shared by both addons. A report is expected only when a non-null provider is replaced
  // by a different value: first to second and second to null count one each, null to first counts
  // none.
  const struct {
    const char* label;
    Core::Addon& addon;
    Core::AddonLoaderProvider* provider;
    int assertions;
  } steps[] = {
      {"first provider", cpanel, &first, 0},
      {"the same again, another level", cpanel, &first, 0},
      {"the other addon, the same provider", plesk, &first, 0},
      {"a different provider", plesk, &second, 1},
      {"the new one is kept", cpanel, &second, 0},
      {"null after a provider", cpanel, nullptr, 1},
      {"null again", plesk, nullptr, 0},
      {"a provider after null", plesk, &first, 0},
  };
  std::int32_t level = 1;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.label);
    step.addon.Initialise(Core::AddonInitParams{step.provider, level});
    // Runs 1, 2, 3, 4, 1, 2, 3 over the seven steps, so a changed level alone must not be
    // reported.
    level = level % 4 + 1;
    // Assertions empties the trace as it counts, so each step sees its own reports only.
    EXPECT_EQ(Assertions(), step.assertions);
  }
  // The plug-in keeps the provider; it never asks it for loaders.
  EXPECT_EQ(first.loaders_asked + second.loaders_asked, 0);
}

// A snapshot's failure is a `Common::Error` made inside the module; the host catches it by type,
// reads its code and parameters, and goes on.
TEST_F(AddonsTest, ASnapshotErrorIsCaughtByTypeAtTheHost) {
  load_addons_(&loader_);
  ASSERT_EQ(loader_.addons.size(), 2u);
  for (const auto& addon : loader_.addons) {
    SCOPED_TRACE(addon->GetName());
    std::unique_ptr<AppAware::Snapshot> snapshot = AddOnPart(*addon)->CreateSnapshot();
    ASSERT_NE(snapshot, nullptr);
    // Clears the records of loading and creation, so that the front record below comes from the
    // save.
    skrivo::TakeTraceRecords();
    try {
      snapshot->SaveLogicalStructure(nullptr, nullptr);  // no archive: fails before any freeze
      ADD_FAILURE() << "saved without an archive";
    } catch (const Common::Error& error) {
      const ErrorRecord* record = error.GetRecord();
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(record->code, 0x15d001fu);
      EXPECT_STREQ(record->operations->GetAnsiParameter(record, "Expression"),
                   "request.archive != nullptr");
      EXPECT_STREQ(record->operations->GetAnsiParameter(record, "$module"), "tarvo_sorn_lx_43267");
    }
    const auto records = skrivo::TakeTraceRecords();
    ASSERT_FALSE(records.empty());
    // Front and back may be the same single record.
    EXPECT_EQ(records.front().text, u"Start saving logical structure");
    EXPECT_EQ(records.back().text, u"Start saving logical structure");  // never finished
  }
}

// The shipped module shows the host its entry and nothing else.
TEST(ShippedModule, ExportsLoadAddonsAlone) {
  // The path macro must be a string literal, since it is joined to the command at compile time.
  // Imported symbols are left out by `--defined-only`, which also keeps every line at three
  // columns.
  FILE* pipe = popen("nm -D --defined-only " TARVO_PLUGIN_PATH, "r");
  ASSERT_NE(pipe, nullptr);
  std::string listing;
  char buffer[256];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) listing.append(buffer, n);
  // A non-zero status means that nm failed or was not found; the listing would then prove nothing.
  ASSERT_EQ(pclose(pipe), 0) << listing;
  std::vector<std::string> names;
  std::istringstream lines(listing);
  // A line such as "0000000000001139 T LoadAddons" yields the name LoadAddons.
  for (std::string address, kind, name; lines >> address >> kind >> name;) names.push_back(name);
  EXPECT_EQ(names, std::vector<std::string>{"LoadAddons"}) << listing;
}

// Load, initialise, take a snapshot that fails, unload: a hundred times, and no thread is left.
TEST(ShippedModule, LoadInitialiseSnapshotUnloadCycles) {
  const std::set<std::string> threads_before = host::ProcessThreadIds();
  // Outlives every load, so each freshly loaded module is given the same valid provider.
  host::RecordingProvider provider;
  for (int i = 0; i < 100; ++i) {
    host::PluginModule module(TARVO_PLUGIN_PATH);
    ASSERT_TRUE(module.IsLoaded()) << module.GetLoadError();
    auto load_addons = module.FindFunction<LoadAddonsFunction>("LoadAddons");
    ASSERT_NE(load_addons, nullptr);
    // Declared after the module, so each round destroys the addons before their code is unloaded.
    host::RecordingAddonLoader loader;
    load_addons(&loader);
    ASSERT_EQ(loader.addons.size(), 2u) << "load " << i;
    for (const auto& addon : loader.addons) {
      addon->Initialise(Core::AddonInitParams{&provider, 2});
      std::unique_ptr<AppAware::Snapshot> snapshot =
          static_cast<AppAware::AddOn*>(addon->Cast(kAddOnKey))->CreateSnapshot();
      // The exception is caught and released within this statement, before the module that raised
      // it goes away.
      EXPECT_THROW(snapshot->SaveLogicalStructure(nullptr, nullptr), Common::Error);
    }
  }
  // An empty string means that no thread has been added since the baseline.
  EXPECT_EQ(host::ThreadsStartedSince(threads_before), "");
  skrivo::TakeTraceRecords();
}

}  // namespace
