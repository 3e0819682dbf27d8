#pragma once
// Templates with named subformats. A placeholder is "{N}", "{N,name}" or "{N,name,parameter}";
// fields end at the next "," or "}" outside nested braces, so a parameter may itself hold
// placeholders of later arguments. Each FormatMarkup expands every placeholder of the current
// argument index; the caller applies the arguments in order and raises argument_index after each
// (numbers as their decimal text). Built-in subformats: "simple" (the argument), "choice" (the text
// of the first option whose limit matches, "limit#text|limit<text|..."), "bytesize" (a byte count
// in binary units with the parameter's count of decimals) and "currency" (the argument cut to the
// parameter's count of decimals). An unclosed placeholder ends the expansion, leaving the rest
// as it is. Not thread-safe; one formatter per use.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace Fdisk {

class SubformatBase {
 public:
  // Appends to or replaces output, which arrives empty. The result is ignored.
  virtual std::int32_t Format(const std::u16string& argument, std::u16string& output,
                              const std::u16string& parameter) = 0;
  virtual ~SubformatBase() = default;
};

class SubformatSimple : public SubformatBase {
 public:
  std::int32_t Format(const std::u16string& argument, std::u16string& output,
                      const std::u16string& parameter) override;
};

class SubformatChoice : public SubformatBase {
 public:
  std::int32_t Format(const std::u16string& argument, std::u16string& output,
                      const std::u16string& parameter) override;
};

class SubformatBytesize : public SubformatBase {
 public:
  std::int32_t Format(const std::u16string& argument, std::u16string& output,
                      const std::u16string& parameter) override;
};

class SubformatCurrency : public SubformatBase {
 public:
  std::int32_t Format(const std::u16string& argument, std::u16string& output,
                      const std::u16string& parameter) override;
};

}  // namespace Fdisk

struct MarkupFormatter {
  std::u16string text;  // the template, rewritten in place; the result at the end
  std::map<std::u16string, std::unique_ptr<Fdisk::SubformatBase>> subformats;
  std::uint32_t argument_index = 0;  // the argument the next FormatMarkup fills
};

// template_text: NUL-terminated.
void InitMarkupFormatter(MarkupFormatter& formatter, const char16_t* template_text);
// Takes ownership; replaces (and deletes) an earlier subformat of that name.
void RegisterSubformat(MarkupFormatter& formatter, const std::u16string& name,
                       std::unique_ptr<Fdisk::SubformatBase> subformat);
void FormatMarkup(MarkupFormatter& formatter, const std::u16string& argument);
void DestroyMarkupFormatter(MarkupFormatter& formatter);

// The number text up to and including the locale's decimal point plus at most count characters;
// digits are cut, never rounded. Unchanged when it has no decimal point.
std::u16string KeepDecimals(const std::u16string& number, std::uint64_t count);
