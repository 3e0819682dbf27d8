/*
 * Appends JSON to one growing string, placing separators from two pieces of state: a stack with a
 * flag per open container and a mark set after a member name. Every method that writes a value or
 * a name calls BeforeValue first or hands over to one that does, and each Begin must be matched by
 * its End, which pops the flag. Value walks a parsed document through these same methods, so
 * decoded data gets the same escaping and number forms as data written directly.
 */
#include "agents/base/json_writer.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "agents/base/internal/utf8.h"

namespace agent::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Printable ASCII that needs no escape ("<", ">" and "&" are escaped for HTML safety).
bool IsSafeAscii(unsigned char b) {
  // DEL (0x7F) passes this test and is copied unescaped.
  return b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}

std::string FormatJsonFloat(double value) {
  char buf[64];
  const double abs = std::fabs(value);
  // Zero is below 1e-6 but must stay "0", so it is kept out of exponent form. With the extremes
  // written as exponents, the fixed form stays short enough for buf.
  const bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  const auto res =
      std::to_chars(buf, buf + sizeof buf, value,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  if (exponent) {
    // "1e-07" becomes "1e-7", as Go writes it.
    const std::size_t n = text.size();
    // Positive exponents start at 21 here and need no trimming; 1.5e-10 fails the '0' test and
    // keeps both digits.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      text.erase(n - 2, 1);
    }
  }
  return text;
}

}  // namespace

std::string JsonQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      if (IsSafeAscii(b)) {
        out += static_cast<char>(b);
      } else {
        switch (b) {
          case '"':
            out += "\\\"";
            break;
          case '\\':
            out += "\\\\";
            break;
          case '\b':
            out += "\\b";
            break;
          case '\f':
            out += "\\f";
            break;
          case '\n':
            out += "\\n";
            break;
          case '\r':
            out += "\\r";
            break;
          case '\t':
            out += "\\t";
            break;
          default:
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        }
      }
      s.remove_prefix(1);
      continue;
    }
    const internal::DecodedRune d = internal::DecodeRune(s);
    // Both parts are needed: a genuine U+FFFD in the input decodes to the same rune with width 3
    // and is copied as it is.
    if (d.width == 1 && d.rune == internal::kRuneError) {
      out += "\\ufffd";
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      // Valid JSON but line ends to JavaScript.
      out += "\\u202";
      out += kHex[d.rune & 0xF];
    } else {
      out.append(s.substr(0, d.width));
    }
    s.remove_prefix(d.width);
  }
  out += '"';
  return out;
}

// For [1,2], the 1 finds the flag true and clears it, and the 2 finds it false and gets a comma.
// In an object the name takes the comma, and the value after it returns early.
void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_ += '}';
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_ += ']';
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  BeforeValue();
  out_ += JsonQuote(key);
  out_ += ':';
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view value) {
  BeforeValue();
  out_ += JsonQuote(value);
  return *this;
}

JsonWriter& JsonWriter::Int(std::int64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::Uint(std::uint64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::Float(double value) {
  // Tested before BeforeValue because Null calls it too; a second call would add a stray comma.
  if (!std::isfinite(value)) return Null();
  BeforeValue();
  out_ += FormatJsonFloat(value);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  out_ += json;
  return *this;
}

JsonWriter& JsonWriter::Value(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::object:
      // nlohmann keeps object members in a std::map: already in byte order of the keys.
      BeginObject();
      for (const auto& [key, member] : value.items()) {
        Key(key);
        Value(member);
      }
      return EndObject();
    case Type::array:
      BeginArray();
      for (const auto& element : value) Value(element);
      return EndArray();
    case Type::string:
      return String(value.get_ref<const std::string&>());
    case Type::boolean:
      return Bool(value.get<bool>());
    case Type::number_integer:
      return Int(value.get<std::int64_t>());
    // Kept apart from signed integers so that values above the int64 range, such as
    // 18446744073709551615, keep their digits.
    case Type::number_unsigned:
      return Uint(value.get<std::uint64_t>());
    case Type::number_float:
      return Float(value.get<double>());
    case Type::null:
    case Type::binary:
    case Type::discarded:
      break;
  }
  return Null();
}

}  // namespace agent::base
