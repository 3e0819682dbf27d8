// The plug-in's addons: one for servers run by cPanel, one for Plesk. Each answers `Cast` for the
// `AppAware::AddOn` part and for itself, reports its name, version and id, registers its one group
// and creates the panel's snapshot objects. Both share the process-wide holder of the host's addon
// loader provider.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "plugin/addon/app_aware.h"

namespace Core {

// The host's provider as the last `Initialise` gave it (null at load).
AddonLoaderProvider* GetStoredAddonLoaderProvider();
// The stored provider, else the module's null provider, whose loaders load nothing.
AddonLoaderProvider& GetAddonLoaderProvider();
// Stores `provider`; a different one than stored before is reported as an assertion and replaces
// it.
void StoreAddonLoaderProvider(AddonLoaderProvider* provider);

class AddonImpl : public Addon, public Common::DynamicCasterImpl {
 public:
  AddonImpl(std::string name, std::int32_t version) : name_(std::move(name)), version_(version) {}

  void* Cast(const char* type_name) override { return DynamicCasterImpl::Cast(type_name); }
  std::string GetName() override { return name_; }
  std::int32_t GetVersion() override { return version_; }
  void Initialise(const AddonInitParams& params) override;

  // `Cast` finds `interface` by the mangled name of a pointer to it, as the host asks; replaces
  // what that name gave before. Only while the addon is built and before it is handed over.
  template <typename Interface>
  void OfferInterface(Interface* interface) {
    SetInterface(typeid(Interface*).name(), interface);
  }

 private:
  std::string name_;
  std::int32_t version_;
};

// An addon that offers the host interface `Interface` through `Cast`.
template <typename Interface>
class AddOnImplBase : public AddonImpl, public virtual Interface {
 public:
  AddOnImplBase(std::string name, std::int32_t version) : AddonImpl(std::move(name), version) {
    OfferInterface<Interface>(this);
  }
};

}  // namespace Core

namespace AppBackup {
namespace SornBaseAddon {

class AddOn : public virtual AppAware::AddOn {
 public:
  AddOn(std::string id, std::string group) : id_(std::move(id)), groups_{std::move(group)} {}

  void Reserved1() override {}
  void Reserved2() override {}
  void Reserved3() override {}
  std::string GetId() override { return id_; }
  // Each group is added with an empty text.
  void RegisterGroups(AppAware::AppGroupRegistry& registry) override;
  std::unique_ptr<AppAware::Snapshot> CreateSnapshot() override;

 private:
  std::string id_;
  std::vector<std::string> groups_;
};

}  // namespace SornBaseAddon

namespace TarvoSorn {

inline constexpr char kCpanelAddonName[] = "CPanelSornAgent";
inline constexpr char kPleskAddonName[] = "PleskSornAgent";
inline constexpr char kCpanelAddonId[] = "8F0372E1-9FED-42C3-8F8D-664FDD223C5E";
inline constexpr char kPleskAddonId[] = "7D420DD3-F162-4036-98EC-B56C283A57DB";
inline constexpr char kAddonGroup[] = "TarvoGroupId";
inline constexpr std::int32_t kAddonVersion = 1;

class CPanelAddOn : public SornBaseAddon::AddOn {
 public:
  CPanelAddOn() : SornBaseAddon::AddOn(kCpanelAddonId, kAddonGroup) {}
  std::unique_ptr<AppAware::Snapshot> CreateSnapshot() override;
};

class PleskAddOn : public SornBaseAddon::AddOn {
 public:
  PleskAddOn() : SornBaseAddon::AddOn(kPleskAddonId, kAddonGroup) {}
  std::unique_ptr<AppAware::Snapshot> CreateSnapshot() override;
};

class SornCpanelAddOn : public Core::AddOnImplBase<AppAware::AddOn>, public CPanelAddOn {
 public:
  SornCpanelAddOn() : Core::AddOnImplBase<AppAware::AddOn>(kCpanelAddonName, kAddonVersion) {}
};

class SornPleskAddOn : public Core::AddOnImplBase<AppAware::AddOn>, public PleskAddOn {
 public:
  SornPleskAddOn() : Core::AddOnImplBase<AppAware::AddOn>(kPleskAddonName, kAddonVersion) {}
};

}  // namespace TarvoSorn
}  // namespace AppBackup
