#pragma once
// The event-log identity of quill-agent: module "Velmora Quill Agent" with the build's version
// record, vendor system "CPANEL" with the panel's version as whmapi1 reports it, and the
// event-logger factory that the freeze, thaw and restore commands call once per run.

#include <functional>
#include <string>

#include "agents/base/error.h"
#include "agents/base/result.h"
#include "agents/ovra/event_logger.h"
#include "agents/ovra/version_info.h"

namespace agent::cpanel {

inline constexpr char kModuleName[] = "Velmora Quill Agent";
inline constexpr char kVendorSystemName[] = "CPANEL";

// Where the panel's version comes from (VendorVersion, or a test's stand-in).
using VendorVersionSource = std::function<base::Result<std::string>()>;

// Runs "whmapi1 version --output=json" and returns the reply's version, or the command's error,
// or the reply's reason when it is not "OK".
base::Result<std::string> VendorVersion();

struct WrappedVendorVersion {
  std::string module_name;
  std::string vendor_name;
  std::string vendor_version;
  base::Error error;  // when set, the three texts are empty
};

WrappedVendorVersion GetWrappedVendorVersion(const VendorVersionSource& source);

// The factory: on each call reads the panel's version (a failure is logged as a warning and
// leaves the identity incomplete, so the logger fails with "module information is not
// complete") and opens the event logger at the given path. `version` must outlive the factory.
ovra::LoggerCbk GetEventLogger(VendorVersionSource source, const ovra::VersionInfo& version);

}  // namespace agent::cpanel
