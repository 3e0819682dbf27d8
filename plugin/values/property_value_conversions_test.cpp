/*
 * Checks how property values convert, compare and order across kinds, mostly through tables of
 * cases whose outcome is reduced to a short text. `As` converts a value and renders the result,
 * and `Outcome` turns a thrown error into its code, so one string comparison covers both success
 * and failure. `MismatchText` keeps the message of the error instead, for the tests that pin its
 * wording. The GUID builders give inputs with known bytes, from which the expected texts can be
 * worked out by hand. The tests share no mutable state and can run in any order.
 */
#include "plugin/values/property_value_conversions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/foundation/errors/utf8.h"
#include "plugin/values/internal/values_testing.h"

namespace AppBackup {
namespace {

using values_testing::ExpressionOf;
using values_testing::Outcome;

// Two uppercase digits per byte in memory order, high half first: {0x01, 0xAB} gives "01AB", and
// an empty vector gives "".
std::string Hex(const PropertyBytes& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned char b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 15]);
  }
  return text;
}

// Each byte in memory holds its own offset, so a swapped or misplaced byte shows up in the
// expected text. The first three fields are little-endian numbers: bytes 00 01 02 03 are printed
// as 03020100, while the last eight bytes are printed in memory order.
Common::Guid CountingGuid() {
  Common::Guid guid;
  auto* raw = reinterpret_cast<unsigned char*>(&guid);
  for (int i = 0; i < 16; ++i) raw[i] = static_cast<unsigned char>(i);
  return guid;
}

// The value as text, or "err:<code>", after converting to T.
template <class T>
std::string As(const PropertyValueType& value) {
  return Outcome([&] {
    T target{};
    ExtractPropertyValue(value, target);
    // Flags need their own branch: the numeric fallback at the end would print them as 1 and 0.
    if constexpr (std::is_same_v<T, bool>) {
      return std::string(target ? "true" : "false");
    } else if constexpr (std::is_same_v<T, PropertyBytes>) {
      return Hex(target);
    } else if constexpr (std::is_same_v<T, Common::Guid>) {
      return GuidToString(target);
    } else if constexpr (std::is_same_v<T, std::string>) {
      return target;
    } else if constexpr (std::is_same_v<T, std::u16string>) {
      return ConvertToUtf8(target);
    } else {
      // The cast lets `BackupMethod` share this branch with the integers, as `std::to_string`
      // takes no scoped enumeration.
      return std::to_string(static_cast<std::uint64_t>(target));
    }
  });
}

struct ConversionCase {
  const char* label;
  PropertyValueType value;
  // u64, u32, BackupMethod, bool, bytes, GUID, UTF-8 text, UTF-16 text
  std::vector<std::string> expected;
};

// The images are little-endian: 258 is 0x0102, hence 02 01 and six zero bytes. In the other
// direction bytes 1, 2, 3, 4 read as 0x04030201, which is 67305985, and as the UTF-16 units 0x0201
// and 0x0403, whose UTF-8 forms are C8 81 and D0 83. Four bytes fit neither the 64-bit number, the
// flag nor the GUID, so those targets report the size error and not a mismatch.
TEST(ExtractPropertyValue, EveryHeldKindToEveryTarget) {
  const std::string guid_text = "03020100-0504-0706-0809-0A0B0C0D0E0F";
  const ConversionCase cases[] = {
      {"number",
       std::uint64_t{258},
       {"258", "258", "258", "true", "0201000000000000", "err:15E0002", "258", "258"}},
      {"utf16 text",
       std::u16string(u"12"),
       {"12", "12", "12", "true", "31003200", "err:E60005", "12", "12"}},
      {"flag", true, {"1", "1", "1", "true", "01", "err:15E0002", "1", "1"}},
      {"bytes",
       PropertyBytes{1, 2, 3, 4},
       {"err:15D001F", "67305985", "67305985", "err:15D001F", "01020304", "err:15D001F",
        "\x01\x02\x03\x04", "\xC8\x81\xD0\x83"}},
      {"guid",
       CountingGuid(),
       {"err:15E0002", "err:15E0002", "err:15E0002", "true", "000102030405060708090A0B0C0D0E0F",
        guid_text, guid_text, guid_text}},
      {"utf8 text", std::string("7"), {"7", "7", "7", "true", "37", "err:E60005", "7", "7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The order of the targets here must match the order of the texts in `expected`, since the two
    // lists are compared by position.
    const std::vector<std::string> actual = {
        As<std::uint64_t>(c.value), As<std::uint32_t>(c.value), As<BackupMethod>(c.value),
        As<bool>(c.value),          As<PropertyBytes>(c.value), As<Common::Guid>(c.value),
        As<std::string>(c.value),   As<std::u16string>(c.value)};
    EXPECT_EQ(actual, c.expected);
  }
}

// 18446744073709551615 is 2^64 - 1, the largest value accepted. One more is reported as a type
// mismatch, not as the range error that 32-bit targets raise. Signs, blanks, prefixes, suffixes
// and the empty text are refused the same way, while leading zeros are allowed.
TEST(ExtractPropertyValue, OnlyBareDecimalDigitsAreNumbers) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"18446744073709551615", "18446744073709551615"},
      {"007", "7"},
      {"18446744073709551616", "err:15E0002"},
      {"+1", "err:15E0002"},
      {"-1", "err:15E0002"},
      {" 1", "err:15E0002"},
      {"1 ", "err:15E0002"},
      {"0x1", "err:15E0002"},
      {"0x", "err:15E0002"},
      {"1h", "err:15E0002"},
      {"", "err:15E0002"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Both text kinds have to follow the same digit rule, so each case runs once as UTF-8 and once
    // as UTF-16.
    EXPECT_EQ(As<std::uint64_t>(std::string(c.text)), c.expected);
    EXPECT_EQ(As<std::uint64_t>(Utf8ToUtf16String(c.text)), c.expected);
  }
}

// `target` is taken by value so that a call can pass a temporary; only its type matters, as it
// selects the conversion under test.
std::u16string MismatchText(const PropertyValueType& value, auto target) {
  try {
    ExtractPropertyValue(value, target);
  } catch (const Common::Error& error) {
    return error.GetText();
  }
  // A conversion that unexpectedly succeeds gives this text, which matches no expected message and
  // so fails the comparison.
  return u"no error";
}

TEST(ExtractPropertyValue, MismatchNamesTheRequestedAndTheHeldType) {
  EXPECT_EQ(MismatchText(std::string("x"), std::uint64_t{}),
            u"Cannot extract data of type 'y' from the variant. The current type index is "
            u"'NSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE'.");
  EXPECT_EQ(MismatchText(CountingGuid(), std::uint64_t{}),
            u"Cannot extract data of type 'y' from the variant. The current type index is "
            u"'N6Common12GuidTemplateI12LittleEndianEE'.");
  EXPECT_EQ(MismatchText(std::u16string(u"x"), std::uint32_t{}),
            u"Cannot extract data of type 'j' from the variant. The current type index is "
            u"'NSt7__cxx1112basic_stringIDsSt11char_traitsIDsESaIDsEEE'.");
  EXPECT_EQ(MismatchText(std::uint64_t{1}, Common::Guid{}),
            u"Cannot extract data of type 'N6Common12GuidTemplateI12LittleEndianEE' from the "
            u"variant. The current type index is 'y'.");
  EXPECT_EQ(MismatchText(true, Common::Guid{}),
            u"Cannot extract data of type 'N6Common12GuidTemplateI12LittleEndianEE' from the "
            u"variant. The current type index is 'b'.");
  // The message names the enumeration itself, not the 32-bit number 'j', although both targets
  // accept the same values in the table above.
  EXPECT_EQ(MismatchText(CountingGuid(), BackupMethod{}),
            u"Cannot extract data of type 'N9AppBackup12BackupMethodE' from the variant. The "
            u"current type index is 'N6Common12GuidTemplateI12LittleEndianEE'.");
}

// 4294967295 is 2^32 - 1 and still fits; 4294967296 is the first value that does not. The texts
// give the same message with a source size of 8, so their digits are read as a 64-bit number
// before the range is checked.
TEST(ExtractPropertyValue, ThirtyTwoBitTargetsCheckTheRange) {
  const std::u16string range_text =
      u"Value 4294967296 is out of range. Source type size: 8; Target type size: 4.";
  EXPECT_EQ(As<std::uint32_t>(std::uint64_t{4294967295}), "4294967295");
  EXPECT_EQ(MismatchText(std::uint64_t{4294967296}, std::uint32_t{}), range_text);
  EXPECT_EQ(MismatchText(std::string("4294967296"), std::uint32_t{}), range_text);
  EXPECT_EQ(MismatchText(std::u16string(u"4294967296"), BackupMethod{}), range_text);
}

TEST(ExtractPropertyValue, ByteVectorsOfTheWrongSizeFailTheirSizeCheck) {
  const struct {
    const char* label;
    PropertyBytes bytes;
    std::function<void(const PropertyValueType&)> convert;
    const char* expression;
  } cases[] = {
      {"u32 of 3 bytes",
       {1, 2, 3},
       [](const PropertyValueType& v) {
         // The target can stay uninitialised, because nothing reads it after the conversion.
         std::uint32_t t;
         ExtractPropertyValue(v, t);
       },
       "size == sizeof(DataType)"},
      {"u64 of 4 bytes",
       {1, 2, 3, 4},
       [](const PropertyValueType& v) {
         std::uint64_t t;
         ExtractPropertyValue(v, t);
       },
       "size == sizeof(DataType)"},
      {"guid of 15 bytes", PropertyBytes(15),
       [](const PropertyValueType& v) {
         Common::Guid t;
         ExtractPropertyValue(v, t);
       },
       "size == sizeof(Common::Guid)"},
      {"utf16 of 1 byte",
       {1},
       [](const PropertyValueType& v) {
         std::u16string t;
         ExtractPropertyValue(v, t);
       },
       "!(size % sizeof(ValueType))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      c.convert(c.bytes);
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "nothing thrown";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetCode(), 0x15D001Fu);
      // The cases share one error code, so only the failed expression tells which size check
      // raised it.
      EXPECT_EQ(ExpressionOf(error), c.expression);
    }
  }
  // Zero bytes pass the UTF-16 check, as 0 is a multiple of the unit size, and give an empty text.
  EXPECT_EQ(As<std::u16string>(PropertyBytes{}), "");
}

TEST(ExtractPropertyValue, FailedConversionLeavesTheTarget) {
  std::uint32_t target = 9;
  // 2^40 is beyond 32 bits. The starting value 9 is neither zero nor the low half of 2^40, so both
  // a cleared and a truncated target would be noticed.
  EXPECT_THROW(ExtractPropertyValue(PropertyValueType(std::uint64_t{1} << 40), target),
               Common::Error);
  EXPECT_EQ(target, 9u);
  std::u16string text = u"keep";
  // The byte FF never occurs in valid UTF-8, so the decoding has to fail.
  EXPECT_THROW(ExtractPropertyValue(PropertyValueType(std::string("\xFF")), text), Common::Error);
  EXPECT_EQ(text, u"keep");
}

TEST(ExtractPropertyValue, OnlyTheAllZeroGuidIsFalse) {
  EXPECT_EQ(As<bool>(Common::Guid{}), "false");
  Common::Guid one;
  // Sets the last of the sixteen bytes, which a zero test that looked only at the leading fields
  // would miss.
  one.data4[7] = 1;
  EXPECT_EQ(As<bool>(one), "true");
}

TEST(ExtractPropertyValue, TextsKeepZeroUnits) {
  // The length is given explicitly, because a string built from the bare literal would end at the
  // first zero unit and hold just "a".
  const std::u16string wide(u"a\0b", 3);
  std::string narrow;
  ExtractPropertyValue(PropertyValueType(wide), narrow);
  EXPECT_EQ(narrow, std::string("a\0b", 3));
  std::u16string back;
  ExtractPropertyValue(PropertyValueType(narrow), back);
  EXPECT_EQ(back, wide);
}

struct EqualCase {
  const char* label;
  bool (*try_equal)(const PropertyValueType&, const PropertyValueType&, bool&);
  PropertyValueType a;
  PropertyValueType b;
  const char* expected;  // "n/a", "equal", "different" or "err:<code>"
};

// A rule applies when either side holds its kind. A GUID against a number is "different" here,
// although extracting a GUID from a number raises a mismatch, whereas text or bytes that cannot
// become a GUID still raise their error. The number rule does not parse text, so 1 and "1" differ
// under it but are equal under the UTF-8 rule. Under the text rules the number is written out in
// digits, which makes 10 equal to "10" but not to "010".
TEST(TryEqualAs, AppliesByKindAndComparesThroughIt) {
  const Common::Guid guid = CountingGuid();
  const EqualCase cases[] = {
      {"guid vs number", TryEqualAs<Common::Guid>, guid, std::uint64_t{5}, "different"},
      {"guid vs its text", TryEqualAs<Common::Guid>, guid, GuidToString(guid), "equal"},
      {"text vs guid", TryEqualAs<Common::Guid>,
       std::u16string(u"03020100-0504-0706-0809-0A0B0C0D0E0F"), guid, "equal"},
      {"guid vs no guid text", TryEqualAs<Common::Guid>, guid, std::string("nope"), "err:E60005"},
      {"guid vs 15 bytes", TryEqualAs<Common::Guid>, guid, PropertyBytes(15), "err:15D001F"},
      {"guid rule without guid", TryEqualAs<Common::Guid>, std::uint64_t{1}, std::string("1"),
       "n/a"},
      {"number vs flag", TryEqualAs<std::uint64_t>, std::uint64_t{1}, true, "equal"},
      {"number vs its text", TryEqualAs<std::uint64_t>, std::uint64_t{1}, std::string("1"),
       "different"},
      {"number rule without number", TryEqualAs<std::uint64_t>, true, std::string("1"), "n/a"},
      {"utf8 number vs text", TryEqualAs<std::string>, std::uint64_t{1}, std::string("1"), "equal"},
      {"bytes vs number", TryEqualAs<PropertyBytes>, PropertyBytes{1, 0, 0, 0, 0, 0, 0, 0},
       std::uint64_t{1}, "equal"},
      {"bytes vs short number", TryEqualAs<PropertyBytes>, PropertyBytes{1}, std::uint64_t{1},
       "different"},
      {"utf16 10 vs number", TryEqualAs<std::u16string>, std::u16string(u"10"), std::uint64_t{10},
       "equal"},
      {"utf16 010 vs number", TryEqualAs<std::u16string>, std::u16string(u"010"), std::uint64_t{10},
       "different"},
      {"utf16 vs flag", TryEqualAs<std::u16string>, true, std::u16string(u"1"), "equal"},
      {"utf16 rule without utf16", TryEqualAs<std::u16string>, std::string("a"), std::string("a"),
       "n/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string outcome = Outcome([&] {
      bool equal = false;
      // The return value has to be checked first: when the rule does not apply, `equal` still
      // holds its initial false and would read as "different".
      if (!c.try_equal(c.a, c.b, equal)) return std::string("n/a");
      return std::string(equal ? "equal" : "different");
    });
    EXPECT_EQ(outcome, c.expected);
  }
}

// Both arguments hold the same kind in each call, as `EqualSameKind` requires of its callers.
TEST(EqualSameKind, ComparesContents) {
  EXPECT_TRUE(EqualSameKind(std::u16string(u"ab"), std::u16string(u"ab")));
  EXPECT_FALSE(EqualSameKind(std::u16string(u"ab"), std::u16string(u"abc")));
  EXPECT_TRUE(EqualSameKind(CountingGuid(), CountingGuid()));
  EXPECT_FALSE(EqualSameKind(PropertyBytes{1}, PropertyBytes{2}));
}

// Sets only the first field and the last byte. The fields between keep their default values, so
// two such GUIDs differ in nothing else.
Common::Guid GuidWith(std::uint32_t data1, unsigned char last) {
  Common::Guid guid;
  guid.data1 = data1;
  guid.data4[7] = last;
  return guid;
}

// Number 10 sorts before the text "9" because they are compared as texts, and '1' precedes '9';
// two numbers compare by value, so 9 precedes 10. GUID fields compare as numbers: 0xFF is below
// 0x100, although their memory images, FF 00 and 00 01, would sort the other way round. The byte
// 0x80 must sort after 0x7F, which a signed character comparison would reverse.
TEST(IsPropertyValueLess, OrdersAcrossKindsByTheFirstRuleThatApplies) {
  const struct {
    const char* label;
    PropertyValueType a;
    PropertyValueType b;
    const char* expected;  // "a<b", "b<a", "neither" or "err:<code>"
  } cases[] = {
      {"number 10 vs utf16 9", std::uint64_t{10}, std::u16string(u"9"), "a<b"},
      {"number 10 vs utf16 10", std::uint64_t{10}, std::u16string(u"10"), "neither"},
      {"number 10 vs utf8 10", std::uint64_t{10}, std::string("10"), "neither"},
      {"number 9 vs number 10", std::uint64_t{9}, std::uint64_t{10}, "a<b"},
      {"guid vs number", CountingGuid(), std::uint64_t{5}, "neither"},
      {"guid vs flag", CountingGuid(), true, "neither"},
      {"guid vs its text", CountingGuid(), GuidToString(CountingGuid()), "neither"},
      {"guid vs greater guid text", GuidWith(1, 0), GuidToString(GuidWith(2, 0)), "a<b"},
      {"guid vs no guid text", CountingGuid(), std::string("x"), "err:E60005"},
      {"guid data1 numeric", GuidWith(0xFF, 9), GuidWith(0x100, 0), "a<b"},
      {"guid last byte", GuidWith(7, 1), GuidWith(7, 2), "a<b"},
      {"bytes prefix of number", PropertyBytes{5}, std::uint64_t{5}, "a<b"},
      {"bytes vs utf16", PropertyBytes{0x61, 0}, std::u16string(u"a"), "neither"},
      {"number vs flag", std::uint64_t{0}, true, "a<b"},
      {"utf16 vs utf8", std::u16string(u"a"), std::string("b"), "a<b"},
      {"flag vs utf8", true, std::string("1"), "neither"},
      {"text prefix first", std::string("ab"), std::string("abc"), "a<b"},
      {"utf8 bytes unsigned", std::string("\x7F"), std::string("\x80"), "a<b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string outcome = Outcome([&] {
      // Asking in both directions separates "b<a" from "neither" and exposes an order that claims
      // both, which a strict order must never do. "neither" need not mean equal: a GUID and a
      // number are simply unordered.
      const bool ab = IsPropertyValueLess(c.a, c.b);
      const bool ba = IsPropertyValueLess(c.b, c.a);
      if (ab && ba) return std::string("both");
      return std::string(ab ? "a<b" : ba ? "b<a" : "neither");
    });
    EXPECT_EQ(outcome, c.expected);
  }
}

}  // namespace
}  // namespace AppBackup
