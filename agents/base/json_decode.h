#pragma once
// Pieces of Go's encoding/json decoding rules shared by the agents' request and reply decoders:
// member lookup (exact name first, else the first name equal without regard to ASCII case) and
// the texts of type mismatches, which callers and logs compare verbatim.

#include <cstddef>
#include <istream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "agents/base/error.h"
#include "agents/base/result.h"

namespace agent::base {

// How deep arrays and objects may nest in a parsed document; requests nest a few levels.
inline constexpr std::size_t kMaxJsonDepth = 100;

// Parses `text` as one JSON value; a syntax error gives "invalid JSON: <where and why>", nesting
// beyond kMaxJsonDepth "invalid JSON: nested deeper than 100 levels", an object that names a
// member twice "invalid JSON: duplicate key \"<key>\"" (one of the two would be dropped), and a
// number out of range the ReadJson error below.
Result<nlohmann::json> ParseJson(std::string_view text);

// The payload of a syntax error from ReadJson: the byte the parser stopped at.
struct JsonSyntaxError {
  std::size_t byte = 0;
};

// Reads `text` as one JSON value (nothing but white space after it), or the first JSON value of
// `in` (what follows is left unread). A syntax error keeps the library's text with its tag
// ("[json.exception.parse_error.101] ...") and carries JsonSyntaxError. A number that no double
// holds (1E400) fails with "number 1E400 at <path> is out of range", the path naming the member
// ("data.acct[2].diskused"; the value itself when at the top), since the library says only
// "number overflow".
Result<nlohmann::json> ReadJson(std::string_view text);
Result<nlohmann::json> ReadJson(std::istream& in);

// What ReadJson does with an object that names a member twice: keep the last, or fail as
// ParseJson does ("invalid JSON: duplicate key \"<key>\"").
enum class DuplicateKeys { kLastWins, kRefused };
Result<nlohmann::json> ReadJson(std::istream& in, DuplicateKeys duplicates);

// Go's name for the JSON type of `value`: "object", "array", "string", "bool", "null", "number".
std::string JsonKind(const nlohmann::json& value);

// The member `key` of `object` (which must be an object), null values included; nullptr when
// absent.
const nlohmann::json* FindJsonMember(const nlohmann::json& object, std::string_view key);

// "json: cannot unmarshal <kind> into Go value of type <go_type>"
Error JsonValueTypeError(const nlohmann::json& value, std::string_view go_type);
// "json: cannot unmarshal <kind> into Go struct field <field> of type <go_type>"
Error JsonFieldTypeError(const nlohmann::json& value, std::string_view field,
                         std::string_view go_type);

}  // namespace agent::base
