/*
 * Converts property values between their six kinds and defines how values of different kinds
 * compare. Each conversion switches on the held kind and either writes the target or raises an
 * error that names the requested and the held type. Comparisons are built on the conversions: one
 * kind is chosen for the pair, the side that lacks it is converted, and the two are compared as
 * that kind. Pairs of a GUID with a number or flag are settled beforehand, because converting them
 * would raise.
 */
#include "plugin/values/property_value_conversions.h"

#include <algorithm>
#include <cstring>
#include <tuple>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/utf8.h"
#include "plugin/foundation/system/little_endian.h"
#include "plugin/foundation/text/decimal_number.h"
#include "plugin/foundation/text/message_format.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0x52E1A7C90B4D3F68;

// Run-time type names of the held types, by kind index. Messages carry exactly these texts, so
// they are written out rather than taken from the compiler's type information.
constexpr const char* kKindTypeNames[] = {
    "y",
    "NSt7__cxx1112basic_stringIDsSt11char_traitsIDsESaIDsEEE",
    "b",
    "St6vectorIhSaIhEE",
    "N6Common12GuidTemplateI12LittleEndianEE",
    "NSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE",
};

const char* HeldName(const PropertyValueType& value) { return kKindTypeNames[value.index()]; }

// Being marked as not returning lets the `default` branches of the conversions end here without
// producing a value.
[[noreturn]] void RaiseConversionMismatch(const char* requested, const PropertyValueType& value) {
  RaisePropertyTypeMismatch(MismatchSite::kConversion, requested, HeldName(value));
}

// A byte vector reinterpreted as a fixed-size value must have exactly its size.
void CheckSize(bool holds, const char* expression, int32_t line) {
  if (!holds)
    ThrowExpressionError(TARVO_ERROR_SITE_AT(kSiteConstant, "Reinterpret", line), expression);
}

template <class Number>
Number ReadLittleEndian(const PropertyBytes& bytes) {
  // The check must come first, since the read below gets only a pointer and no length. For a
  // 32-bit number the bytes 05 00 00 00 give 5, while three or eight bytes raise.
  CheckSize(bytes.size() == sizeof(Number), "size == sizeof(DataType)", 39);
  return GetLittleEndian<Number>(bytes.data());
}

// The number a UTF-8 or UTF-16 text holds, when it holds plain decimal digits.
bool TextToNumber(const PropertyValueType& value, std::uint64_t& number) {
  if (const auto* text = std::get_if<std::string>(&value)) {
    return ParseUInt64FromString(*text, number);
  }
  // Expects one of the two text kinds; for another kind `std::get` would throw its own exception
  // instead of a property error. The callers reach this only from their text cases.
  return ParseUInt64FromU16(std::get<std::u16string>(value), number);
}

// `requested` is the type the outer conversion was asked for, so the text "yes" read as a flag is
// reported as a failed flag conversion, not a failed number conversion.
std::uint64_t ToNumber(const PropertyValueType& value, const char* requested) {
  std::uint64_t number = 0;
  if (!TextToNumber(value, number)) RaiseConversionMismatch(requested, value);
  return number;
}

// Shared by the 32-bit number and `BackupMethod` conversions, which differ only in the type name
// they report. Numbers and decimal texts are range checked, so 4294967296 raises instead of
// wrapping to 0. A byte vector must hold exactly four bytes, and a GUID has no 32-bit form.
std::uint32_t ToUInt32(const PropertyValueType& value, const char* requested) {
  const Common::LineTag range_site = TARVO_ERROR_SITE_AT(kSiteConstant, "ConvertFrom", 503);
  switch (value.index()) {
    case kNumberKind:
      return CheckedNumericCast(range_site, std::get<kNumberKind>(value));
    case kU16TextKind:
    case kTextKind:
      return CheckedNumericCast(range_site, ToNumber(value, requested));
    case kFlagKind:
      return std::get<kFlagKind>(value) ? 1 : 0;
    case kBytesKind:
      return ReadLittleEndian<std::uint32_t>(std::get<kBytesKind>(value));
    default:
      RaiseConversionMismatch(requested, value);
  }
}

// Turns each byte into one UTF-16 unit, which is right only for ASCII such as GUID text; UTF-8
// text has to go through `Utf8ToUtf16Whole`.
std::u16string Widen(const std::string& ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

// The last eight bytes decide only when the first three fields are equal; they compare as unsigned
// bytes from the front.
bool IsGuidLess(const Common::Guid& a, const Common::Guid& b) {
  return std::tie(a.data1, a.data2, a.data3) < std::tie(b.data1, b.data2, b.data3) ||
         (std::tie(a.data1, a.data2, a.data3) == std::tie(b.data1, b.data2, b.data3) &&
          std::memcmp(a.data4, b.data4, sizeof(a.data4)) < 0);
}

// Both values must hold the same kind, because b is read as the kind of a. False sorts before
// true; texts and bytes compare element by element, so the text "10" sorts before "9" although the
// number 9 sorts before 10.
bool IsSameKindLess(const PropertyValueType& a, const PropertyValueType& b) {
  switch (a.index()) {
    case kNumberKind:
      return std::get<kNumberKind>(a) < std::get<kNumberKind>(b);
    case kU16TextKind:
      return std::get<kU16TextKind>(a) < std::get<kU16TextKind>(b);
    case kFlagKind:
      return std::get<kFlagKind>(a) < std::get<kFlagKind>(b);
    case kBytesKind:
      return std::get<kBytesKind>(a) < std::get<kBytesKind>(b);
    case kGuidKind:
      return IsGuidLess(std::get<kGuidKind>(a), std::get<kGuidKind>(b));
    default:
      return std::get<kTextKind>(a) < std::get<kTextKind>(b);
  }
}

// Reads a value that was found to hold T as T.
template <class T>
const T& Access(const PropertyValueType& value, const char* requested) {
  const T* held = std::get_if<T>(&value);
  if (held == nullptr) RaisePropertyTypeMismatch(MismatchSite::kAccess, requested, HeldName(value));
  return *held;
}

// Compares a and b after converting the side that does not hold T; `less` or `equal` semantics.
template <class T, class Compare>
bool CompareThrough(const PropertyValueType& a, const PropertyValueType& b, std::size_t kind,
                    Compare compare) {
  const char* name = kKindTypeNames[kind];
  // Both branches keep a on the left of the comparison, whichever side is converted; swapping them
  // would not matter for equality but would reverse `less`.
  if (a.index() == kind) {
    T other;
    ExtractPropertyValue(b, other);
    return compare(Access<T>(a, name), other);
  }
  // Here b has to hold the kind, or `Access` raises; callers make sure with `HoldsEither` first.
  T other;
  ExtractPropertyValue(a, other);
  return compare(other, Access<T>(b, name));
}

bool HoldsEither(const PropertyValueType& a, const PropertyValueType& b, std::size_t kind) {
  return a.index() == kind || b.index() == kind;
}

// These two kinds have no GUID form, and they are also the only ones that
// `TryEqualAs<std::uint64_t>` compares as numbers.
bool IsNumberOrFlag(const PropertyValueType& value) {
  return value.index() == kNumberKind || value.index() == kFlagKind;
}

}  // namespace

// An index past the last kind gives an empty text instead of reading beyond the table.
const char* GetPropertyTypeName(std::size_t kind) {
  return kind < std::size(kKindTypeNames) ? kKindTypeNames[kind] : "";
}

// Returns the error without throwing it, so the caller decides when to raise. The requested type
// fills the first place of the format and the held type the second.
Common::Error MakeTypeMismatchError(const Common::LineTag& site, std::uint32_t code,
                                    const char16_t* format, const char* requested_type,
                                    const char* held_type) {
  const std::u16string text = FormatMessageWithTwoTexts(format, requested_type, held_type);
  return InitErrorWithMessage(site, code, text.c_str());
}

void RaisePropertyTypeMismatch(MismatchSite site, const char* requested_type,
                               const char* held_type) {
  // The site only records where the mismatch arose; code and message are the same for all sites.
  const Common::LineTag tag = site == MismatchSite::kConversion
                                  ? TARVO_ERROR_SITE_AT(kSiteConstant, "ExtractPropertyValue", 630)
                                  : TARVO_ERROR_SITE_AT(kSiteConstant, "operator()",
                                                        site == MismatchSite::kAccess ? 136 : 389);
  throw MakeTypeMismatchError(tag, kPropertyTypeMismatchErrorCode,
                              GetMessageText(kMsgPropertyTypeMismatch), requested_type, held_type);
}

// Texts must be plain decimal digits, a flag gives 1 or 0, and bytes must be exactly eight, lowest
// first. The target is assigned only after the conversion succeeded, so a raised error leaves it
// as it was.
template <>
void ExtractPropertyValue(const PropertyValueType& value, std::uint64_t& target) {
  switch (value.index()) {
    case kNumberKind:
      target = std::get<kNumberKind>(value);
      return;
    case kU16TextKind:
    case kTextKind:
      target = ToNumber(value, kKindTypeNames[kNumberKind]);
      return;
    case kFlagKind:
      target = std::get<kFlagKind>(value) ? 1 : 0;
      return;
    case kBytesKind:
      target = ReadLittleEndian<std::uint64_t>(std::get<kBytesKind>(value));
      return;
    default:
      RaiseConversionMismatch(kKindTypeNames[kNumberKind], value);
  }
}

template <>
void ExtractPropertyValue(const PropertyValueType& value, std::uint32_t& target) {
  target = ToUInt32(value, kUInt32TypeName);
}

template <>
void ExtractPropertyValue(const PropertyValueType& value, BackupMethod& target) {
  // The cast accepts any 32-bit number; no check is made against a list of known methods.
  target = static_cast<BackupMethod>(ToUInt32(value, kBackupMethodTypeName));
}

// Text is read as a number, not as a word: "0" is false and "2" is true, while "true" raises. A
// byte vector must be a single byte. This conversion accepts a GUID, unlike the number ones: it is
// true unless it equals a default GUID.
template <>
void ExtractPropertyValue(const PropertyValueType& value, bool& target) {
  const char* requested = kKindTypeNames[kFlagKind];
  switch (value.index()) {
    case kNumberKind:
      target = std::get<kNumberKind>(value) != 0;
      return;
    case kU16TextKind:
    case kTextKind:
      target = ToNumber(value, requested) != 0;
      return;
    case kFlagKind:
      target = std::get<kFlagKind>(value);
      return;
    case kBytesKind:
      target = ReadLittleEndian<std::uint8_t>(std::get<kBytesKind>(value)) != 0;
      return;
    default:
      target = !(std::get<kGuidKind>(value) == Common::Guid{});
  }
}

template <>
void ExtractPropertyValue(const PropertyValueType& value, PropertyBytes& target) {
  // Every kind has a byte form, so this conversion has no mismatch case.
  target = GetBinaryPropertyValue(value);
}

template <>
void ExtractPropertyValue(const PropertyValueType& value, Common::Guid& target) {
  switch (value.index()) {
    case kU16TextKind:
      target = ToGuidFromWide(std::get<kU16TextKind>(value));
      return;
    case kBytesKind: {
      const PropertyBytes& bytes = std::get<kBytesKind>(value);
      CheckSize(bytes.size() == sizeof(Common::Guid), "size == sizeof(Common::Guid)", 49);
      // Copies the bytes in memory order, the reverse of the GUID case in
      // `GetBinaryPropertyValue`, so a GUID survives the trip through bytes. The size check above
      // keeps the copy within the vector.
      std::memcpy(&target, bytes.data(), sizeof(Common::Guid));
      return;
    }
    case kGuidKind:
      target = std::get<kGuidKind>(value);
      return;
    case kTextKind:
      target = ToGuid(std::get<kTextKind>(value));
      return;
    default:
      RaiseConversionMismatch(kKindTypeNames[kGuidKind], value);
  }
}

template <>
void ExtractPropertyValue(const PropertyValueType& value, std::string& target) {
  switch (value.index()) {
    case kNumberKind:
      target = std::to_string(std::get<kNumberKind>(value));
      return;
    case kU16TextKind: {
      std::string text;
      // Appends to its first argument, hence the fresh local text; the target is replaced only
      // once the conversion is done.
      AppendUtf8Whole(text, std::get<kU16TextKind>(value));
      target = std::move(text);
      return;
    }
    case kFlagKind:
      target = std::get<kFlagKind>(value) ? "1" : "0";
      return;
    case kBytesKind: {
      const PropertyBytes& bytes = std::get<kBytesKind>(value);
      // The bytes are taken over unchanged and not checked to be UTF-8.
      target.assign(bytes.begin(), bytes.end());
      return;
    }
    case kGuidKind:
      target = GuidToString(std::get<kGuidKind>(value));
      return;
    default:
      target = std::get<kTextKind>(value);
  }
}

template <>
void ExtractPropertyValue(const PropertyValueType& value, std::u16string& target) {
  switch (value.index()) {
    case kNumberKind:
      target = UInt64ToText(std::get<kNumberKind>(value));
      return;
    case kU16TextKind:
      target = std::get<kU16TextKind>(value);
      return;
    case kFlagKind:
      target = std::get<kFlagKind>(value) ? u"1" : u"0";
      return;
    case kBytesKind: {
      const PropertyBytes& bytes = std::get<kBytesKind>(value);
      // An odd count would leave half a unit at the end, so it raises; an empty vector gives an
      // empty text.
      CheckSize(bytes.size() % sizeof(char16_t) == 0, "!(size % sizeof(ValueType))", 64);
      std::u16string text(bytes.size() / sizeof(char16_t), u'\0');
      for (std::size_t i = 0; i < text.size(); ++i) {
        // The low byte comes first on any platform: the bytes 34 12 give the unit 0x1234.
        text[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
      }
      target = std::move(text);
      return;
    }
    case kGuidKind:
      target = Widen(GuidToString(std::get<kGuidKind>(value)));
      return;
    default: {
      std::u16string text;
      // UTF-8 that cannot be converted raises its own error code, not the type mismatch.
      if (!Utf8ToUtf16Whole(text, std::get<kTextKind>(value))) {
        throw InitErrorWithMessage(TARVO_ERROR_SITE(kSiteConstant), kUtf8ToUtf16ErrorCode,
                                   GetMessageText(kMsgUtf8ToUtf16Failed));
      }
      target = std::move(text);
    }
  }
}

// Numbers take eight bytes, lowest first, whatever their size: 0x0102 becomes 02 01 and six zeros.
// Those bytes convert back to a 64-bit number, but not to a 32-bit one, which wants four. UTF-16
// text gives two bytes per unit and UTF-8 text its own bytes, so "A" becomes 41 00 or just 41.
PropertyBytes GetBinaryPropertyValue(const PropertyValueType& value) {
  switch (value.index()) {
    case kNumberKind: {
      PropertyBytes bytes(sizeof(std::uint64_t));
      std::uint64_t number = std::get<kNumberKind>(value);
      for (auto& byte : bytes) {
        byte = static_cast<unsigned char>(number);
        number >>= 8;
      }
      return bytes;
    }
    case kU16TextKind: {
      const std::u16string& text = std::get<kU16TextKind>(value);
      PropertyBytes bytes;
      bytes.reserve(text.size() * 2);
      for (const char16_t unit : text) {
        bytes.push_back(static_cast<unsigned char>(unit));
        bytes.push_back(static_cast<unsigned char>(unit >> 8));
      }
      return bytes;
    }
    case kFlagKind:
      return PropertyBytes{static_cast<unsigned char>(std::get<kFlagKind>(value) ? 1 : 0)};
    case kBytesKind:
      return std::get<kBytesKind>(value);
    case kGuidKind: {
      const auto* raw = reinterpret_cast<const unsigned char*>(&std::get<kGuidKind>(value));
      return PropertyBytes(raw, raw + sizeof(Common::Guid));
    }
    default: {
      const std::string& text = std::get<kTextKind>(value);
      return PropertyBytes(text.begin(), text.end());
    }
  }
}

// Converts nothing: values of different kinds are unequal here, even the number 5 and the text
// "5".
bool EqualSameKind(const PropertyValueType& a, const PropertyValueType& b) { return a == b; }

// The return value tells whether this rule applies to the pair, and `equal` holds the answer only
// then; it stays untouched when neither side is a GUID. The other `TryEqualAs` forms work the same
// way.
template <>
bool TryEqualAs<Common::Guid>(const PropertyValueType& a, const PropertyValueType& b, bool& equal) {
  if (!HoldsEither(a, b, kGuidKind)) return false;
  const PropertyValueType& other = a.index() == kGuidKind ? b : a;
  if (IsNumberOrFlag(other)) {
    equal = false;
    return true;
  }
  equal = CompareThrough<Common::Guid>(a, b, kGuidKind, std::equal_to<>());
  return true;
}

template <>
bool TryEqualAs<PropertyBytes>(const PropertyValueType& a, const PropertyValueType& b,
                               bool& equal) {
  if (!HoldsEither(a, b, kBytesKind)) return false;
  // The full byte forms must agree: the number 5 equals 05 followed by seven zeros, not the single
  // byte 05.
  equal = CompareThrough<PropertyBytes>(a, b, kBytesKind, std::equal_to<>());
  return true;
}

template <>
bool TryEqualAs<std::u16string>(const PropertyValueType& a, const PropertyValueType& b,
                                bool& equal) {
  if (!HoldsEither(a, b, kU16TextKind)) return false;
  // Compares as text, so the number 5 equals "5" but not "05".
  equal = CompareThrough<std::u16string>(a, b, kU16TextKind, std::equal_to<>());
  return true;
}

template <>
bool TryEqualAs<std::string>(const PropertyValueType& a, const PropertyValueType& b, bool& equal) {
  if (!HoldsEither(a, b, kTextKind)) return false;
  equal = CompareThrough<std::string>(a, b, kTextKind, std::equal_to<>());
  return true;
}

template <>
bool TryEqualAs<std::uint64_t>(const PropertyValueType& a, const PropertyValueType& b,
                               bool& equal) {
  if (!HoldsEither(a, b, kNumberKind)) return false;
  const PropertyValueType& other = a.index() == kNumberKind ? b : a;
  // A number is unequal to anything but a number or a flag here. For 5 to equal the text "5", a
  // text rule must be tried before this one. A flag counts as 1 or 0, so true equals 1 but not 2.
  if (!IsNumberOrFlag(other)) {
    equal = false;
    return true;
  }
  equal = CompareThrough<std::uint64_t>(a, b, kNumberKind, std::equal_to<>());
  return true;
}

// For mixed kinds the first one present in the order GUID, bytes, UTF-16, UTF-8, number decides
// how the pair is compared. The result does not chain across kinds: 9 is less than 10, and 10 is
// less than the text "9" because it is compared as "10", yet 9 is not less than "9". Ordered
// containers therefore need an order that separates kinds first.
bool IsPropertyValueLess(const PropertyValueType& a, const PropertyValueType& b) {
  if (a.index() == b.index()) return IsSameKindLess(a, b);
  if (HoldsEither(a, b, kGuidKind)) {
    const PropertyValueType& other = a.index() == kGuidKind ? b : a;
    // False in both directions, so neither value comes before the other.
    if (IsNumberOrFlag(other)) return false;
    return CompareThrough<Common::Guid>(a, b, kGuidKind, IsGuidLess);
  }
  if (HoldsEither(a, b, kBytesKind)) {
    return CompareThrough<PropertyBytes>(a, b, kBytesKind, std::less<>());
  }
  if (HoldsEither(a, b, kU16TextKind)) {
    return CompareThrough<std::u16string>(a, b, kU16TextKind, std::less<>());
  }
  if (HoldsEither(a, b, kTextKind)) {
    return CompareThrough<std::string>(a, b, kTextKind, std::less<>());
  }
  // Only a number with a flag is left at this point; the flag becomes 1 or 0.
  return CompareThrough<std::uint64_t>(a, b, kNumberKind, std::less<>());
}

}  // namespace AppBackup
