#pragma once
// A reader of the server's option files, by the rules the server and its clients follow: section
// names and keys are lower-cased; a line starting with "#" or ";" is a comment, and so is the rest
// of a line from a "#" outside single or double quotes; a value loses surrounding blanks, then one
// pair of surrounding quotes, then has its escapes decoded (\\ \' \" \n \t \b \r \s; another
// backslash is kept as it is). A repeated key keeps its last value and a repeated section adds to
// the first. Keys before any section go to "default".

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
