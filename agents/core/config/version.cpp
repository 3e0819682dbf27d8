/*
 * Turns version and constraint texts into values and tests one against the other. A constraint set
 * is split at commas, each piece loses its operator, and the remainder goes through the same
 * version parser. Checking runs the other way: the set asks its constraints in turn, and each one
 * reduces to the sign of a single version comparison.
 */
#include "agents/core/config/version.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "agents/base/strings.h"

namespace agent::core {
namespace {

bool IsPrereleaseChar(char c) {
  // The cast matters because isalnum is undefined for negative char values, which bytes above 127
  // can be.
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '~' || c == '.';
}

}  // namespace

// Consumes `rest` from the left: an optional "v", the numbers, then the build part and the
// pre-release part. "18.0.61-rc1+b7.x" gives 18, 0, 61, then "b7.x", then "rc1".
base::Result<Version> Version::Parse(std::string_view text) {
  const base::Error malformed = base::NewError("Malformed version: " + std::string(text));
  Version v;
  std::string_view rest = text;
  if (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);
  for (;;) {
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    // Tested before the general failure below, which would otherwise report an overflow as
    // malformed.
    if (ec == std::errc::result_out_of_range) {
      return base::NewError("Error parsing version: " + std::string(text));
    }
    if (ec != std::errc() || end == rest.data()) return malformed;
    v.segments_.push_back(n);
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    // A dot is taken only with a digit behind it. "10." therefore leaves ".", which the
    // pre-release check rejects.
    if (rest.size() >= 2 && rest[0] == '.' && std::isdigit(static_cast<unsigned char>(rest[1]))) {
      rest.remove_prefix(1);
      continue;
    }
    break;
  }
  std::string_view meta;
  // Cut off first, since '+' is not a pre-release character; a second '+' lands in `meta` and
  // fails there.
  if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    meta = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    if (meta.empty() || !std::all_of(meta.begin(), meta.end(), IsPrereleaseChar)) return malformed;
    v.metadata_ = std::string(meta);
  }
  if (!rest.empty()) {
    // A pre-release part: "-" and anything, or letters right after the numbers ("1.2beta").
    if (rest.front() == '-') {
      rest.remove_prefix(1);
    } else if (!std::isalpha(static_cast<unsigned char>(rest.front()))) {
      return malformed;
    }
    if (rest.empty() || !std::all_of(rest.begin(), rest.end(), IsPrereleaseChar)) return malformed;
    v.prerelease_ = std::string(rest);
  }
  return v;
}

std::string Version::String() const {
  constexpr std::size_t kMinSegments = 3;
  std::string out;
  for (std::size_t i = 0; i < std::max(segments_.size(), kMinSegments); ++i) {
    if (i > 0) out += '.';
    out += std::to_string(i < segments_.size() ? segments_[i] : 0);
  }
  if (!prerelease_.empty()) out += "-" + prerelease_;
  if (!metadata_.empty()) out += "+" + metadata_;
  return out;
}

// Missing segments read as 0, so 10.5 equals 10.5.0. Build metadata takes no part, and two
// pre-release parts compare as whole strings.
int Version::Compare(const Version& other) const {
  const std::size_t n = std::max(segments_.size(), other.segments_.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t a = i < segments_.size() ? segments_[i] : 0;
    const std::int64_t b = i < other.segments_.size() ? other.segments_[i] : 0;
    if (a != b) return a < b ? -1 : 1;
  }
  if (prerelease_.empty() != other.prerelease_.empty()) return prerelease_.empty() ? 1 : -1;
  return prerelease_.compare(other.prerelease_) < 0 ? -1 : prerelease_ == other.prerelease_ ? 0 : 1;
}

bool VersionConstraint::Check(const Version& v) const {
  const int c = v.Compare(version);
  switch (op) {
    case Op::kEqual:
      return c == 0;
    case Op::kNotEqual:
      return c != 0;
    case Op::kGreater:
      return c > 0;
    case Op::kGreaterEqual:
      return c >= 0;
    case Op::kLess:
      return c < 0;
    case Op::kLessEqual:
      return c <= 0;
  }
  // Reached only if `op` holds a value outside the enumerators.
  return false;
}

base::Result<VersionConstraints> VersionConstraints::Parse(std::string_view text) {
  VersionConstraints set;
  set.text_ = std::string(text);
  for (const std::string_view piece : base::Split(text, ',')) {
    std::string_view part = base::TrimSpace(piece);
    // Built before the operator is stripped, so the message shows the whole piece.
    const base::Error malformed = base::NewError("Malformed constraint: " + std::string(part));
    // Two-character operators come first: matching ">" on ">=10.5" would leave "=10.5", which is
    // no version.
    static constexpr std::pair<std::string_view, VersionConstraint::Op> kOps[] = {
        {">=", VersionConstraint::Op::kGreaterEqual}, {"<=", VersionConstraint::Op::kLessEqual},
        {"!=", VersionConstraint::Op::kNotEqual},     {">", VersionConstraint::Op::kGreater},
        {"<", VersionConstraint::Op::kLess},          {"=", VersionConstraint::Op::kEqual},
    };
    VersionConstraint::Op op = VersionConstraint::Op::kEqual;
    for (const auto& [token, token_op] : kOps) {
      if (part.substr(0, token.size()) == token) {
        op = token_op;
        part = base::TrimSpace(part.substr(token.size()));
        break;
      }
    }
    auto version = Version::Parse(part);
    if (!version) return malformed;
    set.constraints_.push_back({op, *version});
  }
  return set;
}

bool VersionConstraints::Check(const Version& v) const {
  return std::all_of(constraints_.begin(), constraints_.end(),
                     [&](const VersionConstraint& c) { return c.Check(v); });
}

}  // namespace agent::core
