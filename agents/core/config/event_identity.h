#pragma once
// The event-log identity of an agent: its module name with the build's version record, and the
// panel ("vendor system") with the version the panel reports. The factory built here is handed
// to the freeze, thaw and restore commands, which call it once per run; the panel's version is
// read anew on each call. Both agents build theirs from these parts, naming their module, vendor
// and version source.

#include <functional>
#include <string>
#include <string_view>

#include "agents/base/error.h"
#include "agents/base/result.h"
#include "agents/ovra/event_logger.h"
#include "agents/ovra/version_info.h"

namespace agent::core {

struct EventIdentity {
  std::string_view module_name;  // "Velmora Quill Agent"
  std::string_view vendor_name;  // "CPANEL"
};

// Where the panel's version comes from (a panel tool, or a test's stand-in).
using VendorVersionSource = std::function<base::Result<std::string>()>;

struct WrappedVendorVersion {
  std::string module_name;
  std::string vendor_name;
  std::string vendor_version;
  base::Error error;  // when set, the three texts are empty
};

// The panel `panel` ("cPanel") whose tool `tool` ("whmapi1") is not on the agent's search path:
// "no cPanel found on this machine: whmapi1 is not on the search path (<PATH>)"; nothing when the
// tool is there.
base::Error CheckPanelTool(std::string_view panel, const std::string& tool);

WrappedVendorVersion GetWrappedVendorVersion(const EventIdentity& identity,
                                             const VendorVersionSource& source);

// The factory: on each call reads the panel's version (a failure is logged as a warning and
// leaves the identity incomplete, so the logger fails with "module information is not
// complete: <why the version could not be read>") and opens the event logger at the given path.
// `version` must outlive the factory.
ovra::LoggerCbk GetEventLogger(EventIdentity identity, VendorVersionSource source,
                               const ovra::VersionInfo& version);

}  // namespace agent::core
