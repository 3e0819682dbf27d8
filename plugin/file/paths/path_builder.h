// `AppBackup::PathBuilder`: the slash-separated item paths of the archive layers. Item names may
// hold "/" and "\", so each component is escaped with "\" when appended and unescaped when read
// back; the escaped text is the stored form. The empty text is the root.
//
//   auto root = CreatePathBuilder(u"");
//   auto child = root->AddChild(u"a/b");   // text a\/b
//   child->GetChild();                      // a/b
//
// `AddChild` only reads its builder, so a shared root serves many threads; `GetChild` and
// `GetParentPath` cache the split point and need the caller's lock when shared. Errors are thrown:
// 0x15d0515 (empty child name), 0x15d0517 (empty builder), 0x15d0518 / 0x15d0519 (bad escapes).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "plugin/foundation/text/standard_escaper.h"

namespace AppBackup {

inline constexpr uint32_t kPathBuilderEmptyChildError = 0x15d0515;
inline constexpr uint32_t kPathBuilderEmptyError = 0x15d0517;

struct PathBuilderTools {
  const Escaper* ComponentEscaper;
  char16_t separator;
};

class PathBuilder {
 public:
  // Keeps `count` units of `text` from `start` (an escaped path). Throws 0x15d001f when the tools
  // have no escaper.
  PathBuilder(const PathBuilderTools& tools, const std::u16string& text, uint32_t start,
              uint32_t count);

  std::unique_ptr<PathBuilder> AddChild(const std::u16string& name) const;
  // The last component, unescaped.
  std::u16string GetChild();
  std::unique_ptr<PathBuilder> GetParentPath();
  const std::u16string& GetPath() const { return path_; }

 private:
  PathBuilder(const PathBuilderTools& tools, std::u16string path, uint32_t separator_position);

  const PathBuilderTools* tools_;
  std::u16string path_;
  bool position_known_ = false;
  uint32_t separator_position_ = kNoPosition;  // the last split point, or kNoPosition
};

}  // namespace AppBackup

// A builder over the default tools (the slash, escaped by the backslash) for an escaped text.
std::unique_ptr<AppBackup::PathBuilder> CreatePathBuilder(const std::u16string& text);
