#include "agents/cpanel/event_identity.h"

#include "agents/base/log.h"
#include "agents/cpanel/response/whm.h"
#include "agents/exec/run.h"

namespace agent::cpanel {

base::Result<std::string> VendorVersion() {
  auto output = exec::RunCommandLogStderr("whmapi1", {"version", "--output=json"});
  if (!output) return output.error();
  return whm::NewVersion(*output);
}

WrappedVendorVersion GetWrappedVendorVersion(const VendorVersionSource& source) {
  auto version = source();
  if (!version) return {"", "", "", version.error()};
  return {kModuleName, kVendorSystemName, *version, {}};
}

ovra::LoggerCbk GetEventLogger(VendorVersionSource source, const ovra::VersionInfo& version) {
  return [source = std::move(source), &version](base::FileSystem& fs, const std::string& path) {
    WrappedVendorVersion identity = GetWrappedVendorVersion(source);
    if (identity.error) base::LogWarn("{}", identity.error.Message());
    return ovra::NewEventLogger(fs, identity.module_name, &version, identity.vendor_name,
                                identity.vendor_version, path);
  };
}

}  // namespace agent::cpanel
