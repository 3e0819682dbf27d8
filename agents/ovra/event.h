#pragma once
// The records of one event-log line and their JSON form. A line is one compact JSON object,
// members in this order, followed by a newline:
//   {"module":{"name":..,"version":"<Version>-<BuildNumber>"},
//    "vendor_system":{"name":..,"version":..},
//    "events":[{"received_at":<unix s>,"category":..,"action":..,"label":..,
//               "value":<µs>,"error_code":<code>,"error_message":..}]}
// "label", "value", "error_code" and "error_message" are left out when empty or zero.
// Field names: records whose field names stand for names in output text (Go-style "%+v", JSON
// keys) keep those names; other struct fields are snake_case, class data members end in `_`.
// Here the records mirror the line's JSON members.

#include <cstdint>
#include <string>

#include "agents/ovra/version_info.h"

namespace agent::ovra {

struct Module {
  std::string Name;
  const VersionInfo* Version = nullptr;  // not owned; shared read-only for the process
};

struct VendorSystem {
  std::string Name;
  std::string Version;
};

inline constexpr char kLabelStarted[] = "started";
inline constexpr char kLabelCompleted[] = "completed";
inline constexpr char kLabelFailed[] = "failed";

struct Event {
  std::int64_t ReceivedAt = 0;  // Unix time, seconds
  std::string Category;
  std::string Action;
  std::string Label;
  std::int64_t Value = 0;  // duration, microseconds
  std::int64_t ErrorCode = 0;
  std::string ErrorMessage;  // at most kMaxErrorMessageBytes
};

inline constexpr std::size_t kMaxErrorMessageBytes = 1000;

// The whole line, newline included. `module.Version` must be set.
std::string EncodeEventLine(const Module& module, const VendorSystem& vendor, const Event& event);

}  // namespace agent::ovra
