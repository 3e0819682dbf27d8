#pragma once
// Dotted version numbers and constraints on them (">=10.5", ">= 10.4, < 11"). Numeric segments
// compare as numbers, a missing segment counts as 0, and a version with a pre-release part
// ("8.0.36-log") ranks below the same version without one. Immutable values; thread-safe.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agents/base/result.h"

namespace agent::core {

class Version {
 public:
  // "10.6.18", "v8.0.36", "8.0.36-0ubuntu0.22.04.1", "1.2.3+build"; otherwise
  // "Malformed version: <text>", or "Error parsing version: <text>" for a number beyond 64 bits.
  static base::Result<Version> Parse(std::string_view text);

  const std::vector<std::int64_t>& Segments() const { return segments_; }
  const std::string& Prerelease() const { return prerelease_; }
  // The canonical text: the numbers without leading zeros, padded with zeros to at least three
  // ("18.0" -> "18.0.0"), then "-" and the pre-release part and "+" and the build part if any.
  std::string String() const;

  // <0, 0, >0 as this version is below, equal to or above `other`.
  int Compare(const Version& other) const;

 private:
  std::vector<std::int64_t> segments_;
  std::string prerelease_;
  std::string metadata_;
};

// One comparison against a version, e.g. ">=10.5".
struct VersionConstraint {
  enum class Op { kEqual, kNotEqual, kGreater, kGreaterEqual, kLess, kLessEqual };
  Op op;
  Version version;
  bool Check(const Version& v) const;
};

// A set of constraints that a version must all satisfy; an empty set is always satisfied.
class VersionConstraints {
 public:
  // Comma-separated constraints, each an operator (=, !=, >, >=, <, <=; none means =) and a
  // version; otherwise "Malformed constraint: <text>".
  static base::Result<VersionConstraints> Parse(std::string_view text);
  bool Check(const Version& v) const;
  const std::string& String() const { return text_; }

 private:
  std::vector<VersionConstraint> constraints_;
  std::string text_;
};

}  // namespace agent::core
