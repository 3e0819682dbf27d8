#include "agents/base/json_decode.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

namespace agent::base {

namespace {

using Json = nlohmann::json;

constexpr std::size_t kMaxQuotedBytes = 64;  // of a key or a number in an error text

// `text`, cut to kMaxQuotedBytes; the document is outside input of any size.
std::string Bounded(std::string_view text) {
  if (text.size() <= kMaxQuotedBytes) return std::string(text);
  return std::string(text.substr(0, kMaxQuotedBytes)) + "...";
}

// A member name as a path step: plain when it is a simple word, else JSON-quoted.
std::string PathStep(const std::string& key) {
  const bool plain = !key.empty() && std::all_of(key.begin(), key.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '-';
  });
  if (plain) return Bounded(key);
  // Cutting may split a UTF-8 sequence, which the replacing dump tolerates.
  return Json(Bounded(key)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Builds the document from the parser's events, keeping the path to where the parser is, so that
// a number no double holds can be reported with its place. On request it also stops at an object
// or array nested too deep or an object that repeats a key.
class Builder final : public nlohmann::json_sax<Json> {
 public:
  struct Limits {
    std::size_t max_depth = 0;  // 0: unbounded
    bool refuse_duplicate_keys = false;
  };
  explicit Builder(Limits limits) : limits_(limits) {}

  // The document, or why the events stopped.
  Result<Json> Take(bool parsed) {
    if (parsed) return std::move(root_);
    if (!error_) error_ = NewError("invalid JSON: the parser stopped");
    return error_;
  }

  bool null() override { return Put(nullptr) != nullptr; }
  bool boolean(bool value) override { return Put(value) != nullptr; }
  bool number_integer(number_integer_t value) override { return Put(value) != nullptr; }
  bool number_unsigned(number_unsigned_t value) override { return Put(value) != nullptr; }
  bool number_float(number_float_t value, const string_t&) override {
    return Put(value) != nullptr;
  }
  bool string(string_t& value) override { return Put(std::move(value)) != nullptr; }
  bool binary(binary_t& value) override { return Put(Json::binary(std::move(value))) != nullptr; }
  bool start_object(std::size_t) override { return Open(Json::object()); }
  bool key(string_t& key) override {
    Level& top = open_.back();
    if (limits_.refuse_duplicate_keys && top.value->contains(key)) {
      error_ = NewError("invalid JSON: duplicate key " + Json(key).dump());
      return false;
    }
    top.key = std::move(key);
    return true;
  }
  bool end_object() override {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return Open(Json::array()); }
  bool end_array() override {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string& token,
                   const nlohmann::detail::exception& ex) override {
    if (dynamic_cast<const Json::out_of_range*>(&ex) != nullptr) {
      const std::string path = Path();
      error_ = NewError("number " + Bounded(token) + (path.empty() ? "" : " at " + path) +
                        " is out of range");
      return false;
    }
    const auto* syntax = dynamic_cast<const Json::parse_error*>(&ex);
    error_ = WithPayload(ex.what(), JsonSyntaxError{syntax != nullptr ? syntax->byte : position});
    return false;
  }

 private:
  // An open object or array: where it sits, and the key of the member being read.
  struct Level {
    Json* value;
    std::string key;
  };

  // Places `value` where the parser is. Pointers into an array stay valid: an array grows only
  // while it is the innermost open level, when nothing points into it.
  Json* Put(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Level& top = open_.back();
    if (top.value->is_array()) {
      top.value->push_back(std::move(value));
      return &top.value->back();
    }
    Json& slot = (*top.value)[top.key];
    slot = std::move(value);
    return &slot;
  }

  bool Open(Json empty) {
    if (limits_.max_depth != 0 && open_.size() >= limits_.max_depth) {
      error_ = NewError("invalid JSON: nested deeper than " + std::to_string(limits_.max_depth) +
                        " levels");
      return false;
    }
    Json* value = Put(std::move(empty));
    open_.push_back({value, {}});
    return true;
  }

  // "a.b[2]": the members and indices from the top to the value being read.
  std::string Path() const {
    std::string path;
    for (std::size_t i = 0; i < open_.size(); ++i) {
      const Level& level = open_[i];
      if (level.value->is_array()) {
        // An enclosing array already holds the open value; the innermost one not yet.
        const std::size_t held = level.value->size();
        path += "[" + std::to_string(i + 1 < open_.size() ? held - 1 : held) + "]";
      } else {
        path += (path.empty() ? "" : ".") + PathStep(level.key);
      }
    }
    return path;
  }

  Limits limits_;
  Json root_;
  std::vector<Level> open_;
  Error error_;
};

template <typename Input>
Result<Json> Build(Input&& input, bool strict, Builder::Limits limits) {
  Builder builder(limits);
  const bool parsed =
      Json::sax_parse(std::forward<Input>(input), &builder, Json::input_format_t::json, strict);
  return builder.Take(parsed);
}

}  // namespace

Result<nlohmann::json> ReadJson(std::string_view text) { return Build(text, true, {}); }

Result<nlohmann::json> ReadJson(std::istream& in) { return ReadJson(in, DuplicateKeys::kLastWins); }

Result<nlohmann::json> ReadJson(std::istream& in, DuplicateKeys duplicates) {
  return Build(in, false, {.refuse_duplicate_keys = duplicates == DuplicateKeys::kRefused});
}

Result<nlohmann::json> ParseJson(std::string_view text) {
  auto doc = Build(text, true, {.max_depth = kMaxJsonDepth, .refuse_duplicate_keys = true});
  if (doc) return doc;
  if (As<JsonSyntaxError>(doc.error()) == nullptr) return doc;
  // Drop the library's "[json.exception...] " tag; keep where and why.
  std::string what = doc.error().Message();
  if (const auto end = what.find("] "); what.starts_with("[") && end != std::string::npos) {
    what.erase(0, end + 2);
  }
  return NewError("invalid JSON: " + what);
}

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string JsonKind(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

const nlohmann::json* FindJsonMember(const nlohmann::json& object, std::string_view key) {
  if (auto it = object.find(std::string(key)); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

Error JsonValueTypeError(const nlohmann::json& value, std::string_view go_type) {
  return NewError("json: cannot unmarshal " + JsonKind(value) + " into Go value of type " +
                  std::string(go_type));
}

Error JsonFieldTypeError(const nlohmann::json& value, std::string_view field,
                         std::string_view go_type) {
  return NewError("json: cannot unmarshal " + JsonKind(value) + " into Go struct field " +
                  std::string(field) + " of type " + std::string(go_type));
}

}  // namespace agent::base
