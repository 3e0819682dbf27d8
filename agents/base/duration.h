#pragma once
// The compact duration text the agents' messages use ("2m0s", "1.5s", "100ms", "0s"), the same
// form as Go's time.Duration.String: hours, minutes and seconds with a fractional part above one
// second; below it the largest of ms, µs (U+00B5) and ns that keeps the value at least 1.

#include <chrono>
#include <string>

namespace agent::base {

std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace agent::base
