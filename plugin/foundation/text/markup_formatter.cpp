/*
 * Replaces fields of the form "{index,name,parameter}" in a template, one argument for each call
 * of FormatMarkup. The formatter holds the text between calls, so each call works on the result of
 * the one before and fills the fields whose index equals argument_index, which the caller sets.
 * The name selects a registered subformat, which turns the argument and the parameter into the
 * replacement. InitMarkupFormatter must run first, since it loads the template and registers the
 * built-in subformats.
 */
#include "plugin/foundation/text/markup_formatter.h"

#include <clocale>
#include <cstdio>
#include <limits>

#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/foundation/text/number_text.h"

namespace {

constexpr std::size_t kNone = std::u16string::npos;
// Opens and closes a quoted section of a choice option.
constexpr char16_t kQuote = 0xF800;
constexpr char16_t kLessOrEqual = 0x2264;
constexpr int kMeasureUnits = 5;

// Unit texts of the byte-size subformat, by power of 1024; translated with the catalog.
const char16_t* MeasureUnitText(int step) {
  static constexpr MessageId kUnits[kMeasureUnits] = {kMsgMeasureBytes, kMsgMeasureKilobytes,
                                                      kMsgMeasureMegabytes, kMsgMeasureGigabytes,
                                                      kMsgMeasureTerabytes};
  // The index is not checked here; step must be below kMeasureUnits.
  return GetMessageText(kUnits[step]);
}

// Reads the field that starts after the "{" or "," at position; position moves to the "," or "}"
// that ends it, or becomes kNone when the text ends first.
std::u16string ReadMarkupToken(const std::u16string& text, std::size_t& position) {
  // The field list has already ended, so a missing name or parameter reads as empty and position
  // stays put. This is what lets "{0}" and "{0,bytesize}" work.
  if (text[position] == u'}') return std::u16string();
  // Counts nested braces, so a comma or "}" that belongs to an inner field does not end this one.
  int depth = 0;
  for (std::size_t i = position + 1; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c == u'{') {
      ++depth;
    } else if (depth == 0 && (c == u'}' || c == u',')) {
      std::u16string field = text.substr(position + 1, i - position - 1);
      position = i;
      return field;
    } else if (c == u'}') {
      --depth;
    }
  }
  position = kNone;
  return std::u16string();
}

// An empty (or otherwise untouched) text reads as the largest value; a partial read keeps what
// was read.
std::uint64_t ReadNumber(const std::u16string& text, std::uint64_t untouched) {
  std::uint64_t value = untouched;
  ParseNumberText(value, text.c_str(), 10);
  return value;
}

std::u16string Strip(const std::u16string& text) {
  const std::size_t first = text.find_first_not_of(u' ');
  if (first == kNone) return std::u16string();
  return text.substr(first, text.find_last_not_of(u' ') - first + 1);
}

std::u16string Widen(const char* bytes) {
  std::u16string wide;
  // Maps each byte to one character. Going through unsigned char keeps bytes from 0x80 up from
  // being sign-extended.
  for (const char* c = bytes; *c != 0; ++c)
    wide += static_cast<char16_t>(static_cast<unsigned char>(*c));
  return wide;
}

}  // namespace

// Cuts without rounding: "12.3456" with count 2 gives "12.34". A number without a decimal point,
// or with fewer decimals, comes back unchanged. A count of 0 would keep the bare point, so the
// callers here use it only for other counts.
std::u16string KeepDecimals(const std::u16string& number, std::uint64_t count) {
  // The point is taken from the current locale because snprintf prints with that one.
  const std::u16string point = Widen(std::localeconv()->decimal_point);
  if (point.empty() || number.empty()) return number;
  const std::size_t at = number.find(point);
  if (at == kNone) return number;
  const std::size_t start = at + point.size();
  // The limit keeps a large count from wrapping where size_t is narrower than 64 bits.
  return number.substr(0, start) +
         number.substr(start, static_cast<std::size_t>(std::min<std::uint64_t>(count, kNone)));
}

namespace Fdisk {

std::int32_t SubformatSimple::Format(const std::u16string& argument, std::u16string& output,
                                     const std::u16string&) {
  output = argument;
  return 0;
}

// Options are tried from left to right. For "0#none|1#one|1<many" and the value 5, the limits 0
// and 1 are not equal to 5, then 1 < 5 selects "many". The text is appended to output, which must
// be empty on entry because a non-empty output counts as a choice made.
std::int32_t SubformatChoice::Format(const std::u16string& argument, std::u16string& output,
                                     const std::u16string& parameter) {
  // Each option of "limit#text|limit<text|..." is read as three segments in turn; a quote moves
  // from the operator to the text, and quoted characters are taken as they are.
  enum class Segment { kLimit, kOperator, kText };
  Segment segment = Segment::kLimit;
  bool quoted = false;
  std::u16string limit;
  std::u16string op;
  std::u16string text;
  const std::uint64_t value = ReadNumber(argument, std::numeric_limits<std::uint64_t>::max());

  // Evaluates the option read so far; true when the choice is made.
  auto end_option = [&]() {
    const std::uint64_t bound = ReadNumber(limit, std::numeric_limits<std::uint64_t>::max());
    // An option may have several operators; one match is enough, and the break keeps its text from
    // being added twice.
    for (const char16_t c : op) {
      const bool match = ((c == u'#' || c == kLessOrEqual) && bound == value) ||
                         (c == u'<' && bound < value) || (c == u'>' && value < bound);
      if (match) {
        output += text;
        break;
      }
    }
    // A matching option with an empty text does not end the search, so later options are still
    // tried.
    if (!output.empty()) return true;
    limit.clear();
    op.clear();
    text.clear();
    segment = Segment::kLimit;
    quoted = false;
    return false;
  };

  for (const char16_t c : parameter) {
    if (c == kQuote) {
      // A quote right after the operator starts the text, so that text can begin with an operator
      // character or contain "|".
      if (segment == Segment::kOperator) {
        segment = Segment::kText;
        quoted = true;
      } else {
        quoted = !quoted;
      }
      continue;
    }
    if (quoted) {
      (segment == Segment::kLimit ? limit : text) += c;
      continue;
    }
    switch (segment) {
      case Segment::kLimit:
        // Blanks around a limit are ignored unless quoted.
        if (c == u' ') break;
        if (c == u'#' || c == kLessOrEqual || c == u'>' || c == u'<') {
          op += c;
          segment = Segment::kOperator;
        } else {
          limit += c;
        }
        break;
      case Segment::kOperator:
        if (c == u'|') {
          if (end_option()) return 0;
        } else if (c == u'#' || c == kLessOrEqual || c == u'>') {
          op += c;
        } else {
          text += c;
          segment = Segment::kText;
        }
        break;
      case Segment::kText:
        if (c == u'|') {
          if (end_option()) return 0;
        } else {
          text += c;
        }
        break;
    }
  }
  // The last option has no "|" after it and is evaluated here. Without a match, output stays empty
  // and the field vanishes from the text.
  end_option();
  return 0;
}

// Divides by 1024 until the value is below it: 1536 becomes 1.5 at step 1, and parameter "1" gives
// "1.5", a blank and the kilobyte unit. Decimals are cut, not rounded.
std::int32_t SubformatBytesize::Format(const std::u16string& argument, std::u16string& output,
                                       const std::u16string& parameter) {
  double value = static_cast<double>(ReadNumber(argument, 0));
  const std::uint64_t decimals = ReadNumber(parameter, 0);
  int step = 0;
  while (value >= 1024) {
    value *= 1.0 / 1024;
    ++step;
  }
  std::u16string unit;
  // Values from 1024 to the fifth power up pass the last unit. They are reported, and the number
  // is printed with an empty unit.
  if (step < kMeasureUnits) {
    unit = MeasureUnitText(step);
  } else {
    SafeAssertFailed("measureID < 5", "markup", 386);
  }
  // The value is below 1024 here, so "%f" needs only a few of these characters.
  char printed[32];
  std::snprintf(printed, sizeof(printed), "%f", value);
  std::u16string number = Widen(printed);
  if (decimals != 0) {
    number = KeepDecimals(number, decimals);
    if (step == 0) number = number.substr(0, number.find(u'.'));  // a byte count has no decimals
  } else {
    // Without a count of decimals the whole number is shown, rather than no number at all.
    number = number.substr(0, number.find(Widen(std::localeconv()->decimal_point)));
  }
  output = number + u" " + unit;
  return 0;
}

std::int32_t SubformatCurrency::Format(const std::u16string& argument, std::u16string& output,
                                       const std::u16string& parameter) {
  const std::uint64_t decimals = ReadNumber(parameter, 0);
  output = decimals != 0 ? KeepDecimals(argument, decimals) : argument;
  return 0;
}

}  // namespace Fdisk

// Clears earlier registrations, so custom subformats must be registered after this call.
void InitMarkupFormatter(MarkupFormatter& formatter, const char16_t* template_text) {
  formatter.text = template_text;
  formatter.argument_index = 0;
  formatter.subformats.clear();
  RegisterSubformat(formatter, u"simple", std::make_unique<Fdisk::SubformatSimple>());
  RegisterSubformat(formatter, u"choice", std::make_unique<Fdisk::SubformatChoice>());
  RegisterSubformat(formatter, u"bytesize", std::make_unique<Fdisk::SubformatBytesize>());
  RegisterSubformat(formatter, u"currency", std::make_unique<Fdisk::SubformatCurrency>());
}

void RegisterSubformat(MarkupFormatter& formatter, const std::u16string& name,
                       std::unique_ptr<Fdisk::SubformatBase> subformat) {
  // A second registration under the same name replaces and destroys the first.
  formatter.subformats[name] = std::move(subformat);
}

void FormatMarkup(MarkupFormatter& formatter, const std::u16string& argument) {
  std::u16string& text = formatter.text;
  std::size_t search = 0;
  for (;;) {
    const std::size_t open = text.find(u'{', search);
    if (open == kNone) return;
    std::size_t position = open;
    const std::u16string number = ReadMarkupToken(text, position);
    if (position == kNone) return;  // not closed
    std::uint64_t index = 0;
    // A field for another argument is passed over only up to its first "," or "}". The search goes
    // on inside it, so in "{1,choice,1#{0}}" the inner "{0}" is filled by the call for argument 0.
    if (!ParseNumberText(index, number.c_str(), 10) ||
        static_cast<std::uint32_t>(index) != formatter.argument_index) {
      search = position + 1;
      continue;
    }
    std::u16string name = ReadMarkupToken(text, position);
    if (position == kNone) return;
    const std::u16string parameter = ReadMarkupToken(text, position);
    if (position == kNone) return;
    // Blanks around the name are dropped before the lookup; the parameter keeps its blanks, as
    // they may be part of a choice text.
    name = Strip(name);
    if (name.empty()) name = u"simple";
    std::u16string output;
    const auto subformat = formatter.subformats.find(name);
    if (subformat == formatter.subformats.end() || !subformat->second) {
      // An unknown name, or one registered with a null pointer, leaves output empty, so the field
      // is removed.
      SafeAssertFailed("false", "markup", 189);
    } else {
      subformat->second->Format(argument, output, parameter);
    }
    text.replace(open, position - open + 1, output);
    // Continues behind the inserted text, so it is not scanned again in this call. A field for a
    // later argument inside a chosen text waits for that argument's call, which starts at the
    // beginning.
    search = open + output.size();
  }
}

// Releases the subformats and the text; InitMarkupFormatter must run before the formatter is used
// again.
void DestroyMarkupFormatter(MarkupFormatter& formatter) {
  formatter.subformats.clear();
  formatter.text.clear();
}
