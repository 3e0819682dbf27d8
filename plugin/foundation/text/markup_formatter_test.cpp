/*
 * Drives template expansion in two ways: whole templates go through Apply, which feeds the
 * arguments in order and moves the index on, while the subformats are also called directly with an
 * argument, a parameter and an empty output string. Tables of cases pair the input with the
 * expected text, and a scoped trace tells which row failed. The unit names in byte sizes come from
 * the current message catalog, which is set outside the formatter, so the test that swaps it puts
 * it back before checking its results.
 */
#include "plugin/foundation/text/markup_formatter.h"

#include <gtest/gtest.h>

#include <vector>

#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/utf8.h"

namespace {

// Runs one template through the life cycle of a formatter. FormatMarkup fills just the
// placeholders of the current index, so the index must go up after each argument; otherwise the
// second argument would look for "{0}" again.
std::u16string Apply(const char16_t* template_text, const std::vector<std::u16string>& arguments) {
  MarkupFormatter formatter;
  InitMarkupFormatter(formatter, template_text);
  for (const auto& argument : arguments) {
    FormatMarkup(formatter, argument);
    ++formatter.argument_index;
  }
  // The result is copied out while the formatter still holds it, before it is destroyed.
  std::u16string result = formatter.text;
  DestroyMarkupFormatter(formatter);
  return result;
}

TEST(MarkupFormatter, ExpandsTemplates) {
  struct Case {
    const char16_t* template_text;
    std::vector<std::u16string> arguments;
    const char16_t* expected;
  };
  // Two arguments mean two passes over the text: "{1} then {0}" becomes "{1} then a" at index 0
  // and "b then a" at index 1. In the last row 3221225472 is 3 * 1024 * 1024 * 1024, hence "3.00
  // GB" with two decimals.
  const Case kCases[] = {
      {u"A{0}B{0}C", {u"x"}, u"AxBxC"},
      {u"A{0}B{0}C", {u"xyz"}, u"AxyzBxyzC"},
      {u"{1} then {0}", {u"a"}, u"{1} then a"},  // {1} waits for its argument
      {u"{1} then {0}", {u"a", u"b"}, u"b then a"},
      {u"{0}{0}", {u"{0}"}, u"{0}{0}"},       // inserted text is not expanded again
      {u"{ 0 }", {u"x"}, u"x"},               // the number reader skips blanks
      {u"{x}{0}", {u"a"}, u"{x}a"},           // not a number: stays
      {u"{0} {1", {u"a", u"b"}, u"a {1"},     // unclosed: expansion stops there
      {u"{1 {0}", {u"a"}, u"{1 {0}"},         // nested braces keep the first field open
      {u"{0,unknown} end", {u"a"}, u" end"},  // reported, placeholder removed
      {u"{0,  simple  } end", {u"a"}, u"a end"},
      {u"{0,simple,p,rest}", {u"a"}, u"arest}"},  // a fourth field stays
      {u"IntermediateFlush. {0}: count_in_use = {1} count_changed = {2} size:{3,bytesize,2}",
       {u"blocks", u"7", u"3", u"3221225472"},
       u"IntermediateFlush. blocks: count_in_use = 7 count_changed = 3 size:3.00 GB"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(ConvertToUtf8(c.template_text));
    EXPECT_EQ(Apply(c.template_text, c.arguments), c.expected);
  }
}

TEST(MarkupFormatter, ChoiceSubformat) {
  struct Case {
    const char16_t* parameter;
    const char16_t* argument;
    const char16_t* expected;
  };
  // The operator is read from the limit to the argument. For "5<more|5>less|5#five", 9 takes the
  // first option because 5 < 9, 1 takes the second because 5 > 1, and 5 fails both and reaches the
  // equality.
  const Case kCases[] = {
      {u"1#one|2#two", u"2", u"two"},
      {u"5<more|5>less|5#five", u"9", u"more"},  // "<": the limit is below the argument
      {u"5<more|5>less|5#five", u"1", u"less"},
      {u"5<more|5>less|5#five", u"5", u"five"},
      {u"3#|3#three", u"3", u"three"},  // an empty text goes on to the next option
      {u"0\u2264zero or more", u"0", u"zero or more"},
      {u"1# padded text", u"1", u" padded text"},  // a blank after the operator starts the text
      {u"1#\uF800a|b\uF800", u"1", u"a|b"},        // quoted "|" belongs to the text
      {u"7#x", u"8", u""},                         // nothing matches
      {u"#empty limit", u"", u"empty limit"},      // both empty: largest value, equal
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(ConvertToUtf8(c.parameter));
    std::u16string output;
    Fdisk::SubformatChoice().Format(c.argument, output, c.parameter);
    EXPECT_EQ(output, c.expected);
  }
}

// The inner "{3}" belongs to the parameter of the choice until index 2 is expanded. With "1" the
// option text "\n\n{3}" is put into the template, and the pass for index 3 then fills it.
TEST(MarkupFormatter, ChoiceOfProductLineKeepsTheNextPlaceholder) {
  const char16_t* kTemplate = u"Tarvo {0} (build {1}){2,choice,1#\n\n{3}}";
  EXPECT_EQ(Apply(kTemplate, {u"7.1", u"120", u"1", u"Extra line"}),
            u"Tarvo 7.1 (build 120)\n\nExtra line");
  // No option matches "0", so the whole choice goes away together with its nested "{3}", and the
  // fourth argument finds nothing to fill.
  EXPECT_EQ(Apply(kTemplate, {u"7.1", u"120", u"0", u"Extra line"}), u"Tarvo 7.1 (build 120)");
}

TEST(MarkupFormatter, ByteSizeAndCurrency) {
  struct Case {
    Fdisk::SubformatBase* subformat;
    const char16_t* argument;
    const char16_t* parameter;
    const char16_t* expected;
  };
  // The table below holds pointers to these two objects, so they must be declared before it and
  // outlive it.
  Fdisk::SubformatBytesize bytes;
  Fdisk::SubformatCurrency currency;
  // 1048575 is one byte short of 1024 * 1024, so it stays in KB: 1048575 / 1024 is 1023.99902...,
  // cut to "1023.999". Rounding to fewer decimals could have shown 1024 KB instead.
  const Case kCases[] = {
      {&bytes, u"1536", u"1", u"1.5 KB"},
      {&bytes, u"512", u"2", u"512 Bytes"},
      {&bytes, u"1048575", u"3", u"1023.999 KB"},  // cut, not rounded
      {&bytes, u"1099511627776", u"1", u"1.0 TB"},
      {&bytes, u"2048", u"0", u"2 KB"},
      {&bytes, u"1125899906842624", u"1", u"1.0 "},  // 1024 TB has no unit (reported)
      {&currency, u"12.3456", u"2", u"12.34"},
      {&currency, u"12.3456", u"0", u"12.3456"},
      {&currency, u"12", u"2", u"12"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(ConvertToUtf8(c.argument));
    // A new string for each row, because a subformat may append and counts on an empty output.
    std::u16string output;
    c.subformat->Format(c.argument, output, c.parameter);
    EXPECT_EQ(output, c.expected);
  }
}

// A catalog image whose entries all share the one text `text`.
std::vector<unsigned char> UniformCatalog(const std::u16string& text) {
  // The header and the table of 4-byte entries are sized up front, since put_word writes into
  // existing bytes and does not grow the image. The text is appended behind them.
  std::vector<unsigned char> image(kCatalogHeaderBytes + 4 * static_cast<size_t>(kMessageCount));
  // Writes the low byte first by shifting, so the image is the same whatever the byte order of the
  // host.
  auto put_word = [&image](size_t at, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) image[at + i] = static_cast<unsigned char>(value >> (8 * i));
  };
  const size_t text_at = image.size();
  for (uint32_t k = 0; k < kMessageCount; ++k) {
    const size_t entry_at = kCatalogHeaderBytes + 4 * static_cast<size_t>(k);
    // An entry holds the distance from its own position to the text, not from the start of the
    // image. Entry k + 1 therefore holds 4 less than entry k, though both lead to the same text.
    put_word(entry_at, static_cast<uint32_t>(text_at - entry_at));
  }
  for (const char16_t unit : text) {
    image.push_back(static_cast<unsigned char>(unit));
    image.push_back(static_cast<unsigned char>(unit >> 8));
  }
  // Two zero bytes make the terminating UTF-16 NUL. They must be in place before the size is taken
  // for the first header word.
  image.insert(image.end(), {0, 0});
  put_word(0, static_cast<uint32_t>(image.size()));
  put_word(4, kCatalogFormatTag);
  return image;
}

TEST(MarkupFormatter, ByteSizeUnitsComeFromTheCurrentCatalog) {
  // Static storage keeps the bytes at one address after the test returns, as the catalog is given
  // a bare pointer to them.
  static const std::vector<unsigned char> kTranslated = UniformCatalog(u"Einheit");
  // A fatal check: an image that fails validation ends the test before it can be made current.
  ASSERT_TRUE(IsValidCatalogImage(kTranslated.data(), kTranslated.size(), kMessageCount));
  GetMessageText(kMsgMeasureBytes);  // runs the catalog loader before the image is swapped
  SetCurrentCatalogImage(kTranslated.data());
  std::u16string bytes_output;
  std::u16string kilobytes_output;
  Fdisk::SubformatBytesize().Format(u"512", bytes_output, u"1");
  Fdisk::SubformatBytesize().Format(u"1536", kilobytes_output, u"1");
  // Both outputs are already collected, so the test image is taken out here and a failed
  // expectation below cannot leave it current for later tests.
  SetCurrentCatalogImage(nullptr);
  EXPECT_EQ(bytes_output, u"512 Einheit");
  EXPECT_EQ(kilobytes_output, u"1.5 Einheit");
}

TEST(MarkupFormatter, RegisteredSubformatReplacesTheBuiltIn) {
  // Despite the name it changes no letters. It writes argument and parameter between marks, so the
  // expected "<a:p>" shows that both reached the replacement.
  struct Upper : Fdisk::SubformatBase {
    std::int32_t Format(const std::u16string& argument, std::u16string& output,
                        const std::u16string& parameter) override {
      output = u"<" + argument + u":" + parameter + u">";
      return 0;
    }
  };
  MarkupFormatter formatter;
  InitMarkupFormatter(formatter, u"{0,simple,p}");
  RegisterSubformat(formatter, u"simple", std::make_unique<Upper>());
  FormatMarkup(formatter, u"a");
  EXPECT_EQ(formatter.text, u"<a:p>");
  DestroyMarkupFormatter(formatter);
}

}  // namespace
