/*
 * Builds the text of one log line front to back with a JsonWriter, so the order of the calls is
 * the order of the members in the output.
 */
#include "agents/ovra/event.h"

#include "agents/base/json_writer.h"

namespace agent::ovra {

std::string EncodeEventLine(const Module& module, const VendorSystem& vendor, const Event& event) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("module").BeginObject();
  w.Key("name").String(module.Name).Key("version").Raw(module.Version->MarshalJSON());
  w.EndObject();
  w.Key("vendor_system").BeginObject();
  w.Key("name").String(vendor.Name).Key("version").String(vendor.Version);
  w.EndObject();
  // The array holds exactly one object, so a started event and its end are two separate lines.
  w.Key("events").BeginArray().BeginObject();
  w.Key("received_at").Int(event.ReceivedAt);
  w.Key("category").String(event.Category);
  w.Key("action").String(event.Action);
  if (!event.Label.empty()) w.Key("label").String(event.Label);
  if (event.Value != 0) w.Key("value").Int(event.Value);
  if (event.ErrorCode != 0) w.Key("error_code").Int(event.ErrorCode);
  if (!event.ErrorMessage.empty()) w.Key("error_message").String(event.ErrorMessage);
  w.EndObject().EndArray();
  w.EndObject();
  std::string line = w.Take();
  line += '\n';
  return line;
}

}  // namespace agent::ovra
