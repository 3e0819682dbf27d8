#pragma once
// A reader of ini text as the server's option files need it: section names and keys are
// lower-cased; an inline comment starts only at a blank followed by "#" (or, when the value has
// none, a blank followed by ";"); a value in a matching pair of quotes with no further such quote
// loses them; a value ending in "\" continues on the next line; a repeated key keeps its last
// value and a repeated section adds to the first. Keys before any section go to "default".

#include <map>
#include <string>
#include <string_view>

#include "agents/base/result.h"

namespace agent::core::internal {

using OptionSection = std::map<std::string, std::string>;
using OptionSections = std::map<std::string, OptionSection>;

// Fails on a section line without "]" ("unclosed section on line <n>") and on a key line
// without "=" or ":" ("key-value delimiter not found on line <n>"). Errors name the line by
// number only: option files hold passwords, and the error is logged.
base::Result<OptionSections> ParseOptionFile(std::string_view text);

// Copies every key of `from` into `into`, replacing values key by key.
void MergeOptionSections(OptionSections& into, const OptionSections& from);

}  // namespace agent::core::internal
