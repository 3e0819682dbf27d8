#include "agents/core/config/event_identity.h"

#include "agents/base/log.h"

namespace agent::core {

WrappedVendorVersion GetWrappedVendorVersion(const EventIdentity& identity,
                                             const VendorVersionSource& source) {
  auto version = source();
  if (!version) return {"", "", "", version.error()};
  return {std::string(identity.module_name), std::string(identity.vendor_name), *version, {}};
}

ovra::LoggerCbk GetEventLogger(EventIdentity identity, VendorVersionSource source,
                               const ovra::VersionInfo& version) {
  return [identity, source = std::move(source), &version](base::FileSystem& fs,
                                                          const std::string& path) {
    WrappedVendorVersion wrapped = GetWrappedVendorVersion(identity, source);
    if (wrapped.error) base::LogWarn("{}", wrapped.error.Message());
    return ovra::NewEventLogger(fs, wrapped.module_name, &version, wrapped.vendor_name,
                                wrapped.vendor_version, path);
  };
}

}  // namespace agent::core
