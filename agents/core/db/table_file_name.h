#pragma once
// The names MySQL and MariaDB give on disk to a database or table: ASCII letters, digits and "_"
// stand as they are, every other character becomes "@" and four hex digits of its code point
// ("order-items" -> "order@002ditems"). Letters that the servers write in their two-character
// form (accented Latin, Greek, Cyrillic, ...) have no mapping here.

#include <optional>
#include <string>
#include <string_view>

namespace agent::core {

// The file-system name of the database or table `name` (UTF-8); nullopt when `name` is not valid
// UTF-8 (over-long forms and surrogate halves are not) or holds a letter written in the servers'
// two-character form.
std::optional<std::string> TableFileName(std::string_view name);

}  // namespace agent::core
