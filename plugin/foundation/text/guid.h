#pragma once
// 16-byte GUIDs: version 4 generation from kernel random bytes, and the text form
// XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX (upper-case hexadecimal; the first three groups are
// little-endian numbers, the last eight bytes in order). Plain values; any thread.

#include <cstdint>
#include <string>

namespace Common {

struct LittleEndian {};

template <class Endian>
struct GuidTemplate {
  std::uint32_t data1 = 0;     // bytes 0-3
  std::uint16_t data2 = 0;     // bytes 4-5
  std::uint16_t data3 = 0;     // bytes 6-7; top four bits carry the version
  std::uint8_t data4[8] = {};  // byte 8 carries the variant in its top two bits

  friend bool operator==(const GuidTemplate&, const GuidTemplate&) = default;
};

using Guid = GuidTemplate<LittleEndian>;
static_assert(sizeof(Guid) == 16, "a GUID is 16 bytes");

}  // namespace Common

inline constexpr std::int32_t kRandomGuid = 0;
inline constexpr std::uint32_t kGuidConversionErrorCode = 0xe60005;

// Fills guid with a random version 4 GUID; false (guid untouched) for an unknown kind or when no
// random bytes can be had.
bool GenerateGuid(Common::Guid& guid, std::int32_t kind);
std::string GuidToString(const Common::Guid& guid);
// Lenient scan of the text form (either case; trailing characters ignored); false leaves guid.
bool ParseGuid(Common::Guid& guid, const char* text);
// Strict: exactly the 36-character hyphenated form. Raises 0xe60005
// "Failed to convert string '{0}' to GUID." otherwise.
Common::Guid ToGuid(const std::string& text);
Common::Guid ToGuidFromWide(const std::u16string& text);
