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

using IniSection = std::map<std::string, std::string>;
using IniSections = std::map<std::string, IniSection>;

// Fails on a section line without "]" ("unclosed section: <line>") and on a key line without
// "=" or ":" ("key-value delimiter not found: <line>").
base::Result<IniSections> ParseIni(std::string_view text);

// Copies every key of `from` into `into`, replacing values key by key.
void MergeIni(IniSections& into, const IniSections& from);

}  // namespace agent::core::internal
