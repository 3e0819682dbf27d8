/*
 * Joins and splits escaped item paths, each held as one string. A child made by AddChild is told
 * its split point, while a builder made from text searches for it on the first GetChild or
 * GetParentPath and keeps it for later calls. A parent is built from the text before the split and
 * finds its own split when asked.
 */
#include "plugin/file/paths/path_builder.h"

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"

namespace AppBackup {
namespace {

constexpr uint64_t kSiteConstant = 0x17A9C4E2D05B3F60;

// Builders keep a pointer to the tools, and the tools a bare pointer to the escaper, so both are
// statics that last until the program ends. The escaper comes first because the tools take its
// address.
const PathBuilderTools& DefaultTools() {
  static const std::unique_ptr<Escaper> escaper = CreateStandardEscaper(u'/', u'\\');
  static const PathBuilderTools tools{escaper.get(), u'/'};
  return tools;
}

Common::Error EmptyBuilderError(const Common::LineTag& site) {
  return InitErrorWithMessage(site, kPathBuilderEmptyError, GetMessageText(kMsgPathBuilderEmpty));
}

}  // namespace

// The start is clamped to the text's length because substr throws beyond it. The tools are kept by
// address and must outlive the builder.
PathBuilder::PathBuilder(const PathBuilderTools& tools, const std::u16string& text, uint32_t start,
                         uint32_t count)
    : tools_(&tools), path_(text.substr(std::min<size_t>(start, text.size()), count)) {
  if (tools.ComponentEscaper == nullptr) {
    ThrowExpressionError(TARVO_ERROR_SITE_AT(kSiteConstant, "PathBuilder", 34),
                         "Tools->ComponentEscaper");
  }
}

PathBuilder::PathBuilder(const PathBuilderTools& tools, std::u16string path,
                         uint32_t separator_position)
    : tools_(&tools),
      path_(std::move(path)),
      position_known_(true),
      separator_position_(separator_position) {}

std::unique_ptr<PathBuilder> PathBuilder::AddChild(const std::u16string& name) const {
  if (name.empty()) {
    throw InitErrorWithMessage(TARVO_ERROR_SITE_AT(kSiteConstant, "AddChild", 104),
                               kPathBuilderEmptyChildError,
                               GetMessageText(kMsgPathBuilderEmptyChild));
  }
  const std::u16string escaped = tools_->ComponentEscaper->Escape(name, 0, kNoPosition);
  std::u16string path;
  path.reserve(path_.size() + escaped.size() + 1);
  // Under the root no separator is written: y stays y, while under x it becomes x/y with split
  // point 1.
  if (!path_.empty()) path.append(path_).push_back(tools_->separator);
  path.append(escaped);
  // The child's split point is the parent's length: no search needed.
  const uint32_t position = path_.empty() ? kNoPosition : static_cast<uint32_t>(path_.size());
  // The constructor is private, out of reach of make_unique, hence the plain new.
  return std::unique_ptr<PathBuilder>(new PathBuilder(*tools_, std::move(path), position));
}

std::u16string PathBuilder::GetChild() {
  if (path_.empty()) throw EmptyBuilderError(TARVO_ERROR_SITE_AT(kSiteConstant, "GetChild", 115));
  if (!position_known_) {
    std::u16string child;
    // The search also hands back the unescaped child, so no Unescape is needed here. When it
    // throws for a bad escape, the split point stays unknown.
    separator_position_ =
        tools_->ComponentEscaper->FindLastSeparator(path_, tools_->separator, &child);
    position_known_ = true;
    return child;
  }
  // In p/q/r the split point is 3, so the child starts at 4.
  const uint32_t start = separator_position_ == kNoPosition ? 0 : separator_position_ + 1;
  return tools_->ComponentEscaper->Unescape(path_, start, kNoPosition);
}

std::unique_ptr<PathBuilder> PathBuilder::GetParentPath() {
  if (path_.empty()) {
    throw EmptyBuilderError(TARVO_ERROR_SITE_AT(kSiteConstant, "GetParentPath", 143));
  }
  if (!position_known_) {
    separator_position_ =
        tools_->ComponentEscaper->FindLastSeparator(path_, tools_->separator, nullptr);
    position_known_ = true;
  }
  // Without a separator the parent is the root, the empty text.
  const uint32_t length = separator_position_ == kNoPosition ? 0 : separator_position_;
  return std::make_unique<PathBuilder>(*tools_, path_, 0, length);
}

}  // namespace AppBackup

std::unique_ptr<AppBackup::PathBuilder> CreatePathBuilder(const std::u16string& text) {
  return std::make_unique<AppBackup::PathBuilder>(AppBackup::DefaultTools(), text, 0,
                                                  AppBackup::kNoPosition);
}
