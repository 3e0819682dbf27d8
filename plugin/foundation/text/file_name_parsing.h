#pragma once
// File names in the POSIX form, as UTF-16 text: "/" separates components and a leading "/" makes
// a name absolute ("/" is the only absolute root). Operations decompose, split, build, join and
// change extensions. Each operation that takes a site wraps any failure into one error of its own
// made at that site, with the underlying error as cause, so a failure reads as a chain from the
// outermost step in. Other exceptions (memory) pass unchanged. Stateless; any thread.

#include <string>
#include <vector>

#include "platform/hostcommon/error.h"

struct FilePathInformation {
  bool isReserved = false;        // always false here
  bool isRelative = false;        // true unless the name begins with "/"
  std::u16string rootName;        // "/" for an absolute name
  std::u16string rootDirectory;   // "/" for an absolute name
  std::u16string auxiliaryPart;   // always empty here
  std::u16string rootNameSuffix;  // always empty here
  std::u16string volume;          // always empty here
  // The name after its root: all leading "/" dropped for an absolute name, else the whole name.
  std::u16string relativePart;
};

struct FilePathRoot {
  bool isRelative = true;
  std::u16string root;  // "/" for an absolute name, else empty
};

using FilePathComponents = std::vector<std::u16string>;

// Split options: low byte must-be-relative, high byte drop-trailing-empty.
inline constexpr unsigned kSplitMustBeRelative = 0x0001;
inline constexpr unsigned kSplitDropTrailingEmpty = 0x0100;

// Fills information; returns the empty error on success (never raises).
Common::Error GetFilePathInformation(const std::u16string& name, FilePathInformation& information);

// Replaces the content of components; a trailing "/" is dropped, "//" inside is an error.
FilePathRoot SplitFilePath(const Common::LineTag& site, const std::u16string& name,
                           FilePathComponents& components);
FilePathRoot SplitFilePathInternal(const std::u16string& name, FilePathComponents& components,
                                   unsigned options);
std::u16string BuildFilePath(const Common::LineTag& site, const FilePathRoot& root,
                             const FilePathComponents& components);
std::u16string BuildFilePathInternal(const FilePathRoot& root,
                                     const FilePathComponents& components);
// name followed by the relative name file_name.
std::u16string ConcatFilePath(const Common::LineTag& site, const std::u16string& name,
                              const std::u16string& file_name);
std::u16string ExtractFileName(const Common::LineTag& site, const std::u16string& name);
// The last component without its extension.
std::u16string ExtractBaseFileName(const Common::LineTag& site, const std::u16string& name);
// The extension of the last component, without the dot; empty when it has none.
std::u16string ExtractFileExtension(const Common::LineTag& site, const std::u16string& name);
// An empty extension removes it.
std::u16string ReplaceFileExtension(const Common::LineTag& site, const std::u16string& name,
                                    const std::u16string& extension);
// This platform has no volumes: always fails.
std::u16string ExtractVolumePath(const Common::LineTag& site, const std::u16string& name);

// The parent directory ending in "/" ("/a/b" gives "/a/", "/a" gives "/"); false when the name
// has none (a relative name of one component).
bool ExtractParentPath(const std::u16string& name, std::u16string& parent);

// The components joined by separator, each between two wrappers.
std::u16string FormatFilePathParts(FilePathComponents::const_iterator first,
                                   FilePathComponents::const_iterator last,
                                   const std::u16string& separator, const std::u16string& wrapper);
