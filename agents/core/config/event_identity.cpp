/*
 * Ties an agent's module and panel names to the event logger it opens. GetEventLogger returns a
 * callable that asks the version source, assembles the identity and opens the log; a version
 * failure is carried along and added to the logger's own error.
 */
#include "agents/core/config/event_identity.h"

#include <fmt/format.h>

#include <cstdlib>

#include "agents/base/log.h"
#include "agents/exec/backend.h"

namespace agent::core {

base::Error CheckPanelTool(std::string_view panel, const std::string& tool) {
  if (exec::LookPath(tool)) return {};
  // getenv returns null when PATH is unset; the message then shows empty parentheses.
  const char* path = std::getenv("PATH");
  return base::NewError(
      fmt::format("no {} found on this machine: {} is not on the search path ({})", panel, tool,
                  path != nullptr ? path : ""));
}

WrappedVendorVersion GetWrappedVendorVersion(const EventIdentity& identity,
                                             const VendorVersionSource& source) {
  auto version = source();
  if (!version) return {"", "", "", version.error()};
  return {std::string(identity.module_name), std::string(identity.vendor_name), *version, {}};
}

ovra::LoggerCbk GetEventLogger(EventIdentity identity, VendorVersionSource source,
                               const ovra::VersionInfo& version) {
  // The source is moved in, but the version record is held by reference and the identity only
  // views its two names, so their text must also outlive the callable.
  return [identity, source = std::move(source), &version](base::FileSystem& fs,
                                                          const std::string& path) {
    WrappedVendorVersion wrapped = GetWrappedVendorVersion(identity, source);
    if (wrapped.error) base::LogWarn("{}", wrapped.error.Message());
    // Runs even after a version failure, with empty texts.
    auto events = ovra::NewEventLogger(fs, wrapped.module_name, &version, wrapped.vendor_name,
                                       wrapped.vendor_version, path);
    // What the admin meets is the reason, not only the identity it left incomplete.
    if (!events && wrapped.error) {
      return decltype(events)(base::WrapWithText(
          wrapped.error, events.error().Message() + ": " + wrapped.error.Message()));
    }
    return events;
  };
}

}  // namespace agent::core
