/*
 * Builds a sync request in one of two ways: from the parts of a restore, or from JSON. The JSON
 * path parses the text, looks up each member and passes it to a small decoder that leaves its
 * output alone when the member is absent or null, so the record's defaults stand. The first wrong
 * type ends the decoding, and the caller gets the error instead of a half-filled request. Only the
 * restore path adds trailing slashes and turns device copying off.
 */
#include "agents/fscopy/parameters.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "agents/base/json_decode.h"
#include "agents/base/path.h"

namespace agent::fscopy {

using base::Error;
using base::NewError;
using base::Result;
using Json = nlohmann::json;

namespace {

// Adds at most one slash: "/d" becomes "/d/", "/d/" stays, and an empty path becomes "/".
std::string WithTrailingSlash(std::string path) {
  if (path.empty() || path.back() != '/') path.push_back('/');
  return path;
}

Error DecodeString(const Json* value, std::string_view field, std::string& out) {
  if (value == nullptr || value->is_null()) return {};
  if (!value->is_string()) return base::JsonFieldTypeError(*value, field, "string");
  out = value->get<std::string>();
  return {};
}

// A null element becomes an empty string instead of being dropped, so ["a", null] gives two
// entries.
Error DecodeStrings(const Json* value, std::string_view field, std::vector<std::string>& out) {
  if (value == nullptr || value->is_null()) return {};
  if (!value->is_array()) return base::JsonFieldTypeError(*value, field, "[]string");
  out.clear();
  for (const Json& item : *value) {
    if (item.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!item.is_string()) return base::JsonFieldTypeError(item, field, "string");
    out.push_back(item.get<std::string>());
  }
  return {};
}

// Fills `out` by position and leaves slots without a value as they were: over {0, 0}, [500] gives
// {500, 0} and [null, 7] gives {0, 7}.
Error DecodePair(const Json* value, std::string_view field, int (&out)[2]) {
  if (value == nullptr || value->is_null()) return {};
  if (!value->is_array()) return base::JsonFieldTypeError(*value, field, "[2]int");
  std::size_t i = 0;
  for (const Json& item : *value) {
    if (i >= 2) break;  // extra elements are ignored
    if (item.is_null()) {
      ++i;
      continue;
    }
    if (item.is_number_integer() || item.is_number_unsigned()) {
      const auto v = item.get<std::int64_t>();
      // Large unsigned values are caught before the signed test below, which they could pass:
      // 18446744073709551615 read as int64 is -1, a valid int.
      if (item.is_number_unsigned() &&
          item.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
        return base::JsonFieldTypeError(item, field, "int");
      }
      if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
        return base::JsonFieldTypeError(item, field, "int");
      }
      out[i++] = static_cast<int>(v);
      continue;
    }
    if (item.is_number_float()) {
      const double d = item.get<double>();
      // A whole number written as a float is accepted, so 5.0 gives 5 while 1.5 falls through to
      // the error. The range is tested before the cast because converting an out-of-range double
      // to int is undefined.
      if (std::trunc(d) == d && d >= std::numeric_limits<int>::min() &&
          d <= std::numeric_limits<int>::max()) {
        out[i++] = static_cast<int>(d);
        continue;
      }
    }
    return base::JsonFieldTypeError(item, field, "int");
  }
  return {};
}

}  // namespace

Parameters CreateParameters(std::string_view source_path, std::string_view destination,
                            std::string_view mount_point, std::vector<std::string> include,
                            std::vector<std::string> exclude,
                            std::optional<UserGroupMapping> mapping, Extras extras) {
  Parameters p;
  p.Source = WithTrailingSlash(base::JoinPath({mount_point, source_path}));
  p.Destination = WithTrailingSlash(std::string(destination));
  p.Include = std::move(include);
  p.Exclude = std::move(exclude);
  p.Merge = extras == Extras::kKept;
  p.Mapping = mapping;
  p.CopyDevices = false;
  return p;
}

Result<Parameters> DecodeParameters(std::string_view json) {
  auto parsed = base::ParseJson(json);
  if (!parsed) return parsed.error();
  const Json& doc = *parsed;
  // Tested before the object check, which would otherwise report null as a wrong type.
  if (doc.is_null()) return NewError("the request is null");
  if (!doc.is_object()) {
    return base::JsonValueTypeError(doc, "fscopy.Parameters");
  }
  Parameters p;
  if (Error e = DecodeString(base::FindJsonMember(doc, "source"), "Parameters.source", p.Source))
    return e;
  if (Error e = DecodeString(base::FindJsonMember(doc, "destination"), "Parameters.destination",
                             p.Destination)) {
    return e;
  }
  if (Error e =
          DecodeStrings(base::FindJsonMember(doc, "exclude"), "Parameters.exclude", p.Exclude))
    return e;
  if (Error e =
          DecodeStrings(base::FindJsonMember(doc, "include"), "Parameters.include", p.Include))
    return e;
  if (const Json* merge = base::FindJsonMember(doc, "merge");
      merge != nullptr && !merge->is_null()) {
    if (!merge->is_boolean()) return base::JsonFieldTypeError(*merge, "Parameters.merge", "bool");
    p.Merge = merge->get<bool>();
  }
  if (const Json* mapping = base::FindJsonMember(doc, "mapping");
      mapping != nullptr && !mapping->is_null()) {
    if (!mapping->is_object()) {
      return base::JsonFieldTypeError(*mapping, "Parameters.mapping", "fscopy.UserGroupMapping");
    }
    // Starts at zeros, so {"Uid":[500,1001]} leaves Gid at {0, 0}. An empty object still sets the
    // mapping, unlike null, which leaves it unset.
    UserGroupMapping m;
    if (Error e =
            DecodePair(base::FindJsonMember(*mapping, "Uid"), "Parameters.mapping.Uid", m.Uid))
      return e;
    if (Error e =
            DecodePair(base::FindJsonMember(*mapping, "Gid"), "Parameters.mapping.Gid", m.Gid))
      return e;
    p.Mapping = m;
  }
  return p;
}

}  // namespace agent::fscopy
