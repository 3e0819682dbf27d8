#include "plugin/addon/addons.h"

#include <utility>

#include "plugin/addon/hosting_snapshot.h"
#include "plugin/addon/snapshot_base.h"

namespace {

// Builds the addon, lets it answer for itself, and offers it; one the host refused ends here.
template <typename Addon>
void OfferAddon(HostAddonLoader& loader) {
  auto addon = std::make_unique<Addon>();
  addon->template OfferInterface<Addon>(addon.get());
  std::unique_ptr<Core::Addon> offered = std::move(addon);
  loader.AcceptAddon(offered);
}

}  // namespace

namespace AppBackup {
namespace SornBaseAddon {

void AddOn::RegisterGroups(AppAware::AppGroupRegistry& registry) {
  for (const std::string& group : groups_) {
    const std::shared_ptr<AppAware::AppGroup> added = registry.AddGroup(group);
    added->SetText(std::u16string());
  }
}

std::unique_ptr<AppAware::Snapshot> AddOn::CreateSnapshot() {
  return std::make_unique<SornBase::SornSnapshotAddon>();
}

}  // namespace SornBaseAddon

namespace TarvoSorn {

std::unique_ptr<AppAware::Snapshot> CPanelAddOn::CreateSnapshot() {
  return std::make_unique<TarvoBackup::SornCPanelSnapshotAddon>();
}

std::unique_ptr<AppAware::Snapshot> PleskAddOn::CreateSnapshot() {
  return std::make_unique<TarvoBackup::SornPleskSnapshotAddon>();
}

}  // namespace TarvoSorn
}  // namespace AppBackup

extern "C" void LoadAddons(HostAddonLoader* loader) {
  if (loader == nullptr) return;  // nobody to take them
  OfferAddon<AppBackup::TarvoSorn::SornCpanelAddOn>(*loader);
  OfferAddon<AppBackup::TarvoSorn::SornPleskAddOn>(*loader);
}
