#pragma once
// A text in double quotes with Go-syntax escapes, as the logs write names ("%q").

#include <string>
#include <string_view>

namespace agent::fscopy::internal {

std::string Quote(std::string_view text);

}  // namespace agent::fscopy::internal
