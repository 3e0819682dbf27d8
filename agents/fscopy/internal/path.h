#pragma once
// Lexical path helpers with the exact results the sync's include checks and messages rely on:
// Clean, Join and Rel behave like the path functions of Go's path/filepath on Linux.

#include <string>
#include <string_view>
#include <vector>

#include "agents/base/result.h"

namespace agent::fscopy::internal {

// The shortest lexically equal path: no repeated "/", no "." elements, ".." resolved where a
// name precedes it; "." for an empty result.
std::string CleanPath(std::string_view path);

// The non-empty elements joined with "/" and cleaned; "" when all are empty.
std::string JoinPath(std::initializer_list<std::string_view> elems);

// `target` relative to `base`, lexically; fails when one is absolute and the other not, or when
// the answer would need the working directory.
base::Result<std::string> RelPath(std::string_view base, std::string_view target);

}  // namespace agent::fscopy::internal
