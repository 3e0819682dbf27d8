#pragma once
// A UUID as the panel hands it out: parsed from the canonical 36-character form, with braces, with
// the "urn:uuid:" prefix or as 32 bare hex digits, and written back in the 36-character
// lower-case form. The zero value is the nil UUID. Plain value.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "agents/base/result.h"

namespace agent::plesk {

class Uuid {
 public:
  Uuid() = default;
  // Fails with "invalid UUID length: <n>" or "invalid UUID format".
  static base::Result<Uuid> Parse(std::string_view text);
  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
  std::string String() const;
  bool operator==(const Uuid&) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace agent::plesk
