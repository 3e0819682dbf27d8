#include "agents/base/json_decode.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace agent::base {

namespace {

using Json = nlohmann::json;

// Walks a document without building it and stops at the first object or array too deep, or
// the first key an object repeats. Syntax errors are left for the parser that builds the value.
class ShapeCheck final : public nlohmann::json_sax<Json> {
 public:
  const std::string& Problem() const { return problem_; }

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return Open(); }
  bool key(string_t& key) override {
    if (open_.back().insert(key).second) return true;
    problem_ = "duplicate key " + Json(key).dump();
    return false;
  }
  bool end_object() override {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return Open(); }
  bool end_array() override {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool Open() {
    if (open_.size() >= kMaxJsonDepth) {
      problem_ = "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
      return false;
    }
    open_.emplace_back();
    return true;
  }

  // The keys seen in each open object; arrays keep an empty set.
  std::vector<std::set<std::string>> open_;
  std::string problem_;
};

}  // namespace

Result<nlohmann::json> ParseJson(std::string_view text) {
  ShapeCheck shape;
  if (!Json::sax_parse(text, &shape) && !shape.Problem().empty()) {
    return NewError("invalid JSON: " + shape.Problem());
  }
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // Drop the library's "[json.exception...] " tag; keep where and why.
    std::string what = e.what();
    if (const auto end = what.find("] "); what.starts_with("[") && end != std::string::npos) {
      what.erase(0, end + 2);
    }
    return NewError("invalid JSON: " + what);
  }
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
