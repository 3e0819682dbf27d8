/*
 * Splits file paths into a root and components, joins them again, and builds the name, extension
 * and parent operations on those two steps. GetFilePathInformation separates the root from the
 * rest, SplitFilePathInternal cuts the rest at separators, and BuildFilePathInternal checks and
 * joins the parts. The functions that take a site catch errors from the inner steps and throw
 * their own error at that site with the caught one as its cause, so nested calls yield a chain.
 * The work is on text alone.
 */
#include "plugin/foundation/text/file_name_parsing.h"

#include <algorithm>
#include <cstdint>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/text/message_format.h"
#include "plugin/foundation/text/token_analyzer.h"

namespace {

constexpr std::uint64_t kSiteConstant = 0x0C5C3D3C4A853F20;
constexpr char16_t kSeparator = u'/';
const std::u16string kSeparatorText(1, kSeparator);

constexpr std::uint32_t kNotIdentified = 0x15d0134;
constexpr std::uint32_t kEmptyComponent = 0x15d013b;
constexpr std::uint32_t kCannotExtractFileName = 0x15d013d;
constexpr std::uint32_t kCannotExtractVolume = 0x15d013f;
constexpr std::uint32_t kCannotConcatenate = 0x15d0141;
constexpr std::uint32_t kCannotSplit = 0x15d0142;
constexpr std::uint32_t kCannotExtractExtension = 0x15d0143;
constexpr std::uint32_t kCannotReplaceExtension = 0x15d0144;
constexpr std::uint32_t kCannotExtractBaseName = 0x15d0145;
constexpr std::uint32_t kCannotCombine = 0x15d0147;
constexpr std::uint32_t kNotRelative = 0x15d0148;
constexpr std::uint32_t kForbiddenSymbol = 0x15d0149;
constexpr std::uint32_t kInvalidRoot = 0x15d014d;

// The number is written out at each use, so adding lines to this file does not alter the sites
// that errors report.
#define FILE_NAME_SITE(function, line) TARVO_ERROR_SITE_AT(kSiteConstant, function, line)

Common::Error MakeError(const Common::LineTag& site, std::uint32_t code, MessageId message) {
  return InitErrorWithMessage(site, code, GetMessageText(message));
}

Common::Error MakeErrorWithTwoArguments(const Common::LineTag& site, std::uint32_t code,
                                        std::u16string_view format, const std::u16string& first,
                                        const std::u16string& second) {
  const std::u16string text = FormatWithTwoArguments(format, first, second);
  return InitErrorWithMessage(site, code, text.c_str());
}

// Makes the wrapper error at the caller's site with the caught error as its cause.
[[noreturn]] void ThrowWrapped(Common::Error outer, const Common::Error& cause) {
  SetErrorCause(outer, cause);
  throw outer;
}

[[noreturn]] void ThrowWrapped(const Common::LineTag& site, std::uint32_t code, MessageId message,
                               const std::u16string& argument, const Common::Error& cause) {
  ThrowWrapped(MakeErrorWithArgument(site, code, GetMessageText(message), argument), cause);
}

// Two separators in a row or one at the end are the usual sources of an empty component.
bool HasEmptyComponent(const FilePathComponents& components) {
  return std::any_of(components.begin(), components.end(),
                     [](const std::u16string& c) { return c.empty(); });
}

void CheckValidRoot(const std::u16string& root) {
  if (root.empty())
    throw MakeError(FILE_NAME_SITE("CheckValidRoot", 140), kEmptyComponent, kMsgPathComponentEmpty);
  FilePathInformation information;
  Common::Error error = GetFilePathInformation(root, information);
  if (error.HasError()) throw error;
  // A root is valid when parsing gives it back whole with nothing left over. "/" passes, while
  // "/a" yields the root "/" and the remainder "a", and is refused.
  if (information.rootName + information.rootNameSuffix != root ||
      !information.relativePart.empty()) {
    throw MakeErrorWithArgument(FILE_NAME_SITE("CheckValidRoot", 146), kInvalidRoot,
                                GetMessageText(kMsgInvalidFilePathRoot), root);
  }
}

}  // namespace

// Failure is returned, not thrown, so callers must test the result before using the information.
// An earlier content of the structure is wiped first, even on failure.
Common::Error GetFilePathInformation(const std::u16string& name, FilePathInformation& information) {
  information = FilePathInformation{};
  if (name.empty()) {
    return MakeError(FILE_NAME_SITE("GetFilePathInformation", 668), kNotIdentified,
                     kMsgFilePathNotIdentified);
  }
  if (name.front() == kSeparator) {
    information.isRelative = false;
    information.rootDirectory = kSeparatorText;
    information.rootName = kSeparatorText;
    // Repeated leading separators collapse into the one root: "//a/b" gives the root "/" and the
    // relative part "a/b".
    const std::size_t rest = name.find_first_not_of(kSeparator);
    if (rest == std::u16string::npos) {
      // "/" alone is the root directory and valid, but a longer run of bare separators such as
      // "//" is refused.
      if (name.size() > 1) {
        return MakeError(FILE_NAME_SITE("GetFilePathInformation", 693), kNotIdentified,
                         kMsgFilePathNotIdentified);
      }
    } else {
      information.relativePart = name.substr(rest);
    }
  } else {
    information.isRelative = true;
    information.relativePart = name;
  }
  return GetEmptyError();
}

// The components are replaced, and may be partly filled when an error is thrown. For a relative
// name the returned root stays as its default constructor made it.
FilePathRoot SplitFilePathInternal(const std::u16string& name, FilePathComponents& components,
                                   unsigned options) {
  components.clear();
  FilePathRoot result;
  FilePathInformation information;
  Common::Error error = GetFilePathInformation(name, information);
  if (error.HasError()) throw error;
  if ((options & kSplitMustBeRelative) != 0 && !information.isRelative) {
    throw MakeErrorWithArgument(FILE_NAME_SITE("SplitFilePathInternal", 117), kNotRelative,
                                GetMessageText(kMsgPathNotRelative), name);
  }
  const std::u16string root = information.rootName + information.rootNameSuffix;
  if (!root.empty()) result = FilePathRoot{false, root};
  if (!information.relativePart.empty()) {
    TokenizeBySeparator(information.relativePart, kSeparatorText, components);
  }
  // Has to come before the test for empty components, which would otherwise refuse a path ending
  // in a separator. At most one component is dropped, so a further empty one still raises.
  if ((options & kSplitDropTrailingEmpty) != 0 && !components.empty() &&
      components.back().empty()) {
    components.pop_back();
  }
  if (HasEmptyComponent(components)) {
    throw MakeError(FILE_NAME_SITE("SplitFilePathInternal", 132), kEmptyComponent,
                    kMsgPathComponentEmpty);
  }
  return result;
}

// Accepts one trailing empty component, and names the whole path in the error it throws.
FilePathRoot SplitFilePath(const Common::LineTag& site, const std::u16string& name,
                           FilePathComponents& components) {
  try {
    return SplitFilePathInternal(name, components, kSplitDropTrailingEmpty);
  } catch (const Common::Error& error) {
    ThrowWrapped(site, kCannotSplit, kMsgCannotSplitFilePath, name, error);
  }
}

std::u16string BuildFilePathInternal(const FilePathRoot& root,
                                     const FilePathComponents& components) {
  // A relative root has no text to check.
  if (!root.isRelative) CheckValidRoot(root.root);
  if (HasEmptyComponent(components)) {
    throw MakeError(FILE_NAME_SITE("BuildFilePathInternal", 155), kEmptyComponent,
                    kMsgPathComponentEmpty);
  }
  // A separator inside a component would turn it into two when the path is split again, so the
  // parts would not survive a round trip.
  for (const std::u16string& component : components) {
    if (component.find(kSeparator) != std::u16string::npos) {
      throw MakeErrorWithTwoArguments(
          FILE_NAME_SITE("BuildFilePathInternal", 161), kForbiddenSymbol,
          GetMessageText(kMsgPathComponentForbiddenSymbol), component, kSeparatorText);
    }
  }
  const std::u16string joined =
      FormatFilePathParts(components.begin(), components.end(), kSeparatorText, u"");
  // The root's own "/" serves as the first separator: "/" with "a" and "b" gives "/a/b".
  std::u16string name = root.isRelative ? joined : root.root + joined;
  FilePathInformation information;
  // Parsing the result catches what the checks above let through: a relative root without
  // components joins to an empty name, which is refused.
  Common::Error error = GetFilePathInformation(name, information);
  if (error.HasError()) throw error;
  return name;
}

std::u16string BuildFilePath(const Common::LineTag& site, const FilePathRoot& root,
                             const FilePathComponents& components) {
  try {
    return BuildFilePathInternal(root, components);
  } catch (const Common::Error& error) {
    ThrowWrapped(MakeError(site, kCannotCombine, kMsgCannotCombineFilePath), error);
  }
}

// The wrapper goes on both sides of each component and the separator between them, so a and b with
// ", " and "'" give 'a', 'b'. An empty range gives an empty text.
std::u16string FormatFilePathParts(FilePathComponents::const_iterator first,
                                   FilePathComponents::const_iterator last,
                                   const std::u16string& separator, const std::u16string& wrapper) {
  std::u16string text;
  for (auto component = first; component != last; ++component) {
    if (component != first) text += separator;
    text += wrapper;
    text += *component;
    text += wrapper;
  }
  return text;
}

std::u16string ConcatFilePath(const Common::LineTag& site, const std::u16string& name,
                              const std::u16string& file_name) {
  try {
    FilePathComponents components;
    // A failure here is already wrapped once by SplitFilePath and gets a second wrapper below, so
    // the chain tells which argument was at fault.
    const FilePathRoot root =
        SplitFilePath(FILE_NAME_SITE("ConcatFilePath", 286), name, components);
    FilePathComponents tail;
    // An absolute second path is refused, not taken as a replacement for the first: "/a/" with
    // "b/c" gives "/a/b/c", but "/a" with "/c" raises.
    SplitFilePathInternal(file_name, tail, kSplitMustBeRelative | kSplitDropTrailingEmpty);
    components.insert(components.end(), tail.begin(), tail.end());
    return BuildFilePath(FILE_NAME_SITE("ConcatFilePath", 294), root, components);
  } catch (const Common::Error& error) {
    ThrowWrapped(
        MakeErrorWithTwoArguments(site, kCannotConcatenate,
                                  GetMessageText(kMsgCannotConcatenatePath), name, file_name),
        error);
  }
}

std::u16string ExtractFileName(const Common::LineTag& site, const std::u16string& name) {
  try {
    FilePathComponents components;
    // Without options a trailing empty component is kept and raises, so a path written as a
    // directory has no file name here.
    SplitFilePathInternal(name, components, 0);
    // The bare root "/" has no components and ends up here; back() on the empty list would be
    // undefined.
    if (components.empty()) {
      throw MakeError(FILE_NAME_SITE("ExtractFileName", 213), kEmptyComponent,
                      kMsgPathComponentEmpty);
    }
    return components.back();
  } catch (const Common::Error& error) {
    ThrowWrapped(site, kCannotExtractFileName, kMsgCannotExtractFileName, name, error);
  }
}

std::u16string ExtractFileExtension(const Common::LineTag& site, const std::u16string& name) {
  try {
    const std::u16string file_name =
        ExtractFileName(FILE_NAME_SITE("ExtractFileExtension", 243), name);
    const std::size_t dot = file_name.rfind(u'.');
    // The last dot decides: "a.tar.gz" gives "gz", ".profile" gives "profile", and both "a" and
    // "a." give an empty text. Dots in directory names play no part, as the file name was cut out
    // first.
    return dot == std::u16string::npos ? std::u16string() : file_name.substr(dot + 1);
  } catch (const Common::Error& error) {
    ThrowWrapped(site, kCannotExtractExtension, kMsgCannotExtractFileExtension, name, error);
  }
}

std::u16string ExtractBaseFileName(const Common::LineTag& site, const std::u16string& name) {
  try {
    const std::u16string file_name =
        ExtractFileName(FILE_NAME_SITE("ExtractBaseFileName", 271), name);
    // Without a dot rfind gives npos, and substr then returns the whole name. A name whose sole
    // dot comes first, like ".profile", has an empty base.
    return file_name.substr(0, file_name.rfind(u'.'));
  } catch (const Common::Error& error) {
    ThrowWrapped(site, kCannotExtractBaseName, kMsgCannotExtractBaseFileName, name, error);
  }
}

// Returns false with an empty parent when there is none, as for "/" or "a". Takes no site, so
// errors of the inner steps leave unwrapped. The two arguments must be different strings, since
// the parent is cleared before the name is read.
bool ExtractParentPath(const std::u16string& name, std::u16string& parent) {
  parent.clear();
  FilePathComponents components;
  const FilePathRoot root = SplitFilePathInternal(name, components, kSplitDropTrailingEmpty);
  // A single relative component must stop here, because building a path from nothing would raise.
  if (components.empty() || (root.isRelative && components.size() == 1)) return false;
  components.pop_back();
  parent = BuildFilePathInternal(root, components);
  // "/a/b" gives "/a/" and "a/b" gives "a/". For "/a" nothing is left but the root, which already
  // ends in a separator.
  if (!components.empty()) parent += kSeparator;
  return true;
}

// For "/a/b.txt" and "md" the base "b" becomes "b.md" and is joined to the parent "/a/", giving
// "/a/b.md".
std::u16string ReplaceFileExtension(const Common::LineTag& site, const std::u16string& name,
                                    const std::u16string& extension) {
  try {
    std::u16string file_name =
        ExtractBaseFileName(FILE_NAME_SITE("ReplaceFileExtension", 257), name);
    // The extension comes without its dot. An empty one removes the old extension and the dot with
    // it.
    if (!extension.empty()) file_name += u'.' + extension;
    std::u16string parent;
    // A bare relative name such as "b.txt" has no parent to join, so the new file name is the
    // whole result.
    if (!ExtractParentPath(name, parent)) return file_name;
    return ConcatFilePath(FILE_NAME_SITE("ReplaceFileExtension", 259), parent, file_name);
  } catch (const Common::Error& error) {
    ThrowWrapped(
        MakeErrorWithTwoArguments(site, kCannotReplaceExtension,
                                  GetMessageText(kMsgCannotReplaceFileExtension), name, extension),
        error);
  }
}

std::u16string ExtractVolumePath(const Common::LineTag& site, const std::u16string& name) {
  try {
    FilePathInformation information;
    Common::Error error = GetFilePathInformation(name, information);
    // Thrown so that a parsing failure and an empty volume reach the same handler and are wrapped
    // alike.
    if (error.HasError()) throw error;
    if (information.volume.empty()) {
      throw MakeError(FILE_NAME_SITE("ExtractVolumePath", 351), kEmptyComponent,
                      kMsgPathComponentEmpty);
    }
    return information.volume;
  } catch (const Common::Error& error) {
    ThrowWrapped(site, kCannotExtractVolume, kMsgCannotExtractVolumePath, name, error);
  }
}
