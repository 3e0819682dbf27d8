#include "agents/cpanel/event_identity.h"

#include <nlohmann/json.hpp>

#include "agents/base/log.h"
#include "agents/exec/run.h"

namespace agent::cpanel {
namespace {

// The version reply of whmapi1: {"data":{"version":..},"metadata":{"reason":"OK",..}}.
base::Result<std::string> DecodeVersionReply(const std::string& output) {
  const nlohmann::json reply = nlohmann::json::parse(output, nullptr, /*allow_exceptions=*/false);
  if (reply.is_discarded() || !reply.is_object()) {
    return base::NewError("whmapi1 version reply is not a JSON object");
  }
  std::string reason;
  if (const auto meta = reply.find("metadata"); meta != reply.end() && meta->is_object()) {
    if (const auto r = meta->find("reason"); r != meta->end() && r->is_string()) reason = *r;
  }
  if (reason != "OK") return base::NewError(reason);
  if (const auto data = reply.find("data"); data != reply.end() && data->is_object()) {
    if (const auto v = data->find("version"); v != data->end()) {
      if (v->is_string()) return v->get<std::string>();
      if (!v->is_null()) return base::NewError("whmapi1 version reply: version is not a text");
    }
  }
  return std::string();
}

}  // namespace

base::Result<std::string> VendorVersion() {
  auto output = exec::RunCommandLogStderr("whmapi1", {"version", "--output=json"});
  if (!output) return output.error();
  return DecodeVersionReply(*output);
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
