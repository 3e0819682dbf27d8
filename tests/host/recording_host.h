// The test host's side of the plug-in's entry: a loader that takes (or refuses) the addons it is
// offered, a provider and a group registry that note every call. Addons must be destroyed before
// their module is unloaded: their code lives there.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "plugin/addon/app_aware.h"

namespace host {

class RecordingAddonLoader : public HostAddonLoader {
 public:
  explicit RecordingAddonLoader(bool refuse = false) : refuse_(refuse) {}

  void AcceptAddon(std::unique_ptr<Core::Addon>& addon) override {
    offered.push_back(addon->GetName());
    if (!refuse_) addons.push_back(std::move(addon));
  }

  std::vector<std::string> offered;  // names, in offering order
  std::vector<std::unique_ptr<Core::Addon>> addons;

 private:
  bool refuse_;
};

class RecordingProvider : public Core::AddonLoaderProvider {
 public:
  std::shared_ptr<Core::AddonsLoader> CreateLoader() override {
    ++loaders_asked;
    return nullptr;
  }
  int loaders_asked = 0;
};

class RecordingGroupRegistry : public AppAware::AppGroupRegistry {
 public:
  std::shared_ptr<AppAware::AppGroup> AddGroup(const std::string& name) override {
    calls.push_back("AddGroup " + name);
    return std::make_shared<Group>(calls);
  }
  std::vector<std::string> calls;

 private:
  class Group : public AppAware::AppGroup {
   public:
    explicit Group(std::vector<std::string>& calls) : calls_(calls) {}
    void SetText(const std::u16string& text) override {
      calls_.push_back("SetText " + std::string(text.begin(), text.end()));
    }

   private:
    std::vector<std::string>& calls_;
  };
};

}  // namespace host
