// The domains step of a restore: the domains the host lacks created, then a tree copy out of the
// mounted backup restricted to the selected document roots, as a mirror.

#include <algorithm>
#include <set>

#include "agents/base/log.h"
#include "agents/base/path.h"
#include "agents/cpanel/panel_tools.h"
#include "agents/cpanel/restore_steps.h"
#include "agents/restoreenv/file_recovery.h"

namespace agent::cpanel {
namespace {

using base::Error;

// Creates the selected domains that the host lacks, then mirrors their document roots from the
// backup into the host's home directory. Domains that could not be created are collected on the
// way, and PreparePaths leaves them out when it turns the selection into include and exclude
// paths. Those paths are relative to the home directory, so one set serves both sides. Because the
// copy deletes extra files, the two lists decide what may be removed as well as what arrives.
bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The domain's document root relative to the home directory, when it lies inside it.
std::optional<std::string> RelativeRoot(const Account& account, const std::string& domain) {
  const auto it = account.DomainsData.find(domain);
  if (it == account.DomainsData.end()) return std::nullopt;
  // The closing slash keeps /home/bob from matching /home/bobby/site. With it,
  // /home/bob/public_html gives public_html, while a root equal to the home directory gives no
  // path.
  const std::string prefix = account.HomeDir + "/";
  if (!it->second.DocumentRoot.starts_with(prefix)) return std::nullopt;
  return it->second.DocumentRoot.substr(prefix.size());
}

Error CreateDomain(const std::string& domain, const DomainInfo& info, const Account& host) {
  if (info.Type == "sub_domain") return CreateSubDomain(info.DocumentRoot, domain, host.HomeDir);
  if (info.Type == "addon_domain") {
    return CreateAddonDomain(host.Name, info.DocumentRoot, info.SubDomain, domain, host.HomeDir);
  }
  // An unknown type is not reported as a failure, so the domain stays off the failed list and its
  // root can still be copied.
  base::LogWarn("unrecognized domain type for {}", domain);
  return {};
}

}  // namespace

// Returns the include list first and the exclude list second. Domains whose root is not below the
// home directory add nothing to either list.
std::pair<std::vector<std::string>, std::vector<std::string>> PreparePaths(
    const Account& account, const std::vector<std::string>& domains,
    const std::vector<std::string>& failed) {
  std::vector<std::string> others = account.SubDomains;
  others.insert(others.end(), account.AddonDomains.begin(), account.AddonDomains.end());
  const bool main_selected = Contains(domains, account.Domain);
  const bool all_selected =
      main_selected && std::all_of(others.begin(), others.end(),
                                   [&](const std::string& d) { return Contains(domains, d); });
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  if (all_selected) {
    // When the main domain failed, both lists stay empty and the caller skips the copy.
    if (!Contains(failed, account.Domain)) {
      if (auto root = RelativeRoot(account, account.Domain)) include.push_back(*root);
    }
    return {include, exclude};
  }
  for (const std::string& domain : domains) {
    // A domain that could not be created on the host gets no files either.
    if (Contains(failed, domain)) continue;
    if (auto root = RelativeRoot(account, domain)) include.push_back(*root);
  }
  // The main domain's root can hold the roots of other domains, which would be mirrored along with
  // it. If only the main domain is selected, with public_html as its root and an unselected
  // sub-domain in public_html/shop, the result includes public_html and excludes public_html/shop.
  if (main_selected) {
    // A root that is, or holds, a selected domain's root stays in: an addon domain shares its
    // root with the sub-domain that serves it.
    const auto holds_included = [&](const std::string& root) {
      return std::any_of(include.begin(), include.end(), [&](const std::string& in) {
        // The added slash compares whole path parts: a selected shop/blog keeps shop in, but a
        // selected shop2 does not.
        return in == root || in.starts_with(root + "/");
      });
    };
    for (const std::string& domain : others) {
      if (Contains(domains, domain)) continue;
      auto root = RelativeRoot(account, domain);
      if (root && !holds_included(*root)) exclude.push_back(*root);
    }
  }
  return {include, exclude};
}

Error RestoreSteps::RecoverDomains(const base::ContextPtr& ctx, const OptionalList& domains,
                                   const Account& backup, const Account& host,
                                   const OwnerMapping& mapping) {
  // An unset list means that domains were not asked for; an empty one means all of them, and is
  // filled from the backup below.
  if (!domains) return {};
  if (!BackupHasDir(backup.HomeDir)) {
    base::LogWarn("Domain recovery of account with no backed up home dir: {}", backup.Name);
    return {};
  }
  return events_.Wrap(kRestoreCategory, "restore_domains", kRestoreDomainsCode, [&]() -> Error {
    base::LogInfo("Domain recovery start");
    auto listed = ListDomains(host.Name);
    if (!listed) {
      return base::WrapWithText(
          listed.error(), "listDomains(" + host.Name + ") failed: " + listed.error().Message());
    }
    // The main, addon and sub-domains go into one set, because a name the host already serves in
    // any of these roles must not be created again.
    std::set<std::string> on_host = {listed->MainDomain};
    on_host.insert(listed->AddonDomains.begin(), listed->AddonDomains.end());
    on_host.insert(listed->SubDomains.begin(), listed->SubDomains.end());

    std::vector<std::string> list = *domains;
    if (list.empty()) {
      list.push_back(backup.Domain);
      list.insert(list.end(), backup.AddonDomains.begin(), backup.AddonDomains.end());
      list.insert(list.end(), backup.SubDomains.begin(), backup.SubDomains.end());
    }
    std::vector<std::string> failed;
    for (const std::string& domain : list) {
      if (on_host.contains(domain)) continue;
      const auto info = backup.DomainsData.find(domain);
      const DomainInfo record = info == backup.DomainsData.end() ? DomainInfo() : info->second;
      if (Error err = CreateDomain(domain, record, host)) {
        // One failed domain does not stop the others; it is only kept out of the copy.
        base::LogWarn("creation of domain {} failed: {}", domain, err.Message());
        failed.push_back(domain);
      }
    }
    auto [include, exclude] = PreparePaths(backup, list, failed);
    // An empty include list would mirror the whole home directory, deleting what the backup
    // lacks; nothing selected is copied instead.
    if (include.empty()) {
      base::LogWarn("no document root of the selected domains of {} to copy; skipping the copy",
                    backup.Name);
      return {};
    }
    // With backup home /home/bob and host home /home/alice, an included public_html is read from
    // the first, under the mount point, and written to the second.
    const fscopy::Parameters params = fscopy::CreateParameters(
        backup.HomeDir, host.HomeDir, config_.MountPoint, std::move(include), std::move(exclude),
        mapping, fscopy::Extras::kRemoved);
    if (Error err = restoreenv::RecoverFilesLocked(ctx, fs_, config_, params, record_)) return err;
    base::LogInfo("Domain recovery end");
    return {};
  });
}

}  // namespace agent::cpanel
