/*
 * Answers whether a directory or a non-directory entry exists by opening directory objects and
 * looking at the iterators they give. Each failed lookup takes the pending error out of the
 * object's slot and sorts it: absence becomes false, anything else is thrown with that error as
 * cause. The file lookup splits the path into parent and name, finds the entry in the parent, and
 * then replaces entry and directory together for each link it follows.
 */
#include "plugin/file/operations/does_file_exist.h"

#include <cerrno>
#include <memory>

#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/file/operations/file_open.h"
#include "plugin/file/paths/location_uri.h"
#include "plugin/file/paths/path_error.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"

namespace {

constexpr uint64_t kSiteConstant = 0x2D7C41E9A35B0F60;
constexpr uint32_t kFilePathNotIdentifiedError = 0x15d0134;
constexpr uint32_t kFileIdIsNullError = 0x15d0159;

#define LOOKUP_SITE(function, line) TARVO_ERROR_SITE_AT(kSiteConstant, function, line)

bool MeansAbsent(const Common::Error& error) {
  if (ErrorChainHasCode(error, kFileNotFound) || ErrorChainHasCode(error, kFileEndReached)) {
    return true;
  }
  // The first POSIX record from the top decides alone; records below it are not looked at. An
  // EACCES there means the error is no absence.
  for (const ErrorRecord* record = error.GetRecord(); record != nullptr; record = record->cause) {
    if (record->code == kPosixErrorCode) {
      return record->operations->GetNumberParameter(record, "code") == ENOENT;
    }
  }
  return false;
}

Common::Error InvalidFile(const Common::LineTag& site, const Common::Error& cause) {
  Common::Error error = MakeFileError(site, kInvalidFileError);
  return SetErrorCause(error, cause);
}

// Whether an iterator that was handed out stands on an entry: 0x40002 in its slot means none;
// any other error is thrown at `site`.
bool StandsOnEntry(i_dir::iterator& it, const Common::LineTag& site) {
  // An iterator can be non-null and still have nothing to show, so its slot has to be read before
  // its entry is used.
  const Common::Error error = TakeFileObjectError(it);
  if (!error.HasError()) return true;
  if (error.GetCode() == kFileEndReached) return false;
  throw InvalidFile(site, error);
}

// An iterator on the entry `name` of `directory`; null when there is none.
std::unique_ptr<i_dir::iterator> FindEntry(i_dir& directory, const std::u16string& name,
                                           const Common::LineTag& site) {
  std::unique_ptr<i_dir::iterator> it(directory.GetIterator(name.c_str()));
  if (it == nullptr) {
    // Returns only if the pending error means absence or there is none, so the null below is a
    // real "not there".
    CheckDirectoryOpeningUnexpectedError(directory);
    return nullptr;
  }
  if (!StandsOnEntry(*it, site)) return nullptr;
  return it;
}

// Builds the error for the caller to throw. It names the path as the caller gave it, not the link
// at which the count ran out.
Common::Error TooManyLinks(const std::u16string& path) {
  // ELOOP reads "Too many levels of symbolic links", as the kernel reports the same case.
  Common::Error cause = MakeFileError(LOOKUP_SITE("FindFileObject", 100), kFileOpenError);
  AddPosixError(cause, ELOOP);
  Common::Error error = MakePathError(LOOKUP_SITE("FindFileObject", 100), kInvalidFileError,
                                      GetMessageText(kMsgInvalidFileDetected), path.c_str());
  return SetErrorCause(error, cause);
}

// The entry a link stands for and the directory that holds it, or nulls when it does not exist.
// Links whose text the directory gives are read relative to the link's directory; other
// directories resolve them themselves.
struct Resolved {
  // Declared before the entry so that the entry is destroyed first, while its directory still
  // exists.
  std::unique_ptr<i_dir> directory;
  std::unique_ptr<i_dir::iterator> entry;
};

Resolved ResolveLink(i_dir& holder, i_dir::iterator& link, i_dir& self) {
  Resolved resolved;
  // Target text is split like any other path. For the link dir/up with the text "../file", the
  // parent of the target is looked up from dir and the name is "file".
  if (const char16_t* target = link.GetLinkTarget(); target != nullptr) {
    std::u16string name;
    resolved.directory = OpenDirOfFile(holder, target, name);
    resolved.entry = FindEntry(*resolved.directory, name, LOOKUP_SITE("FindFileObject", 110));
    return resolved;
  }
  // Without target text the directory has to resolve the link itself, and for that it needs the
  // link's identifier.
  const std::unique_ptr<file_identifier> id(link.GetIdentifier());
  if (id == nullptr) {
    Common::Error error = InitErrorWithMessage(
        LOOKUP_SITE("FindFileObject", 90), kFileIdIsNullError, GetMessageText(kMsgFileIdIsNull));
    throw SetErrorCause(error, TakeFileObjectError(link));
  }
  // Both raw pointers go into owners before the checks below, so neither early return loses one.
  const auto [directory, target_id] = holder.ResolveSymLinks(id.get());
  resolved.directory.reset(directory);
  const std::unique_ptr<file_identifier> target(target_id);
  if (resolved.directory == nullptr) {
    CheckDirectoryOpeningUnexpectedError(self);
    return resolved;
  }
  resolved.entry.reset(resolved.directory->GetIterator(target.get()));
  if (resolved.entry == nullptr) {
    CheckDirectoryOpeningUnexpectedError(self);
    return resolved;
  }
  // The directory may stay set without an entry; FindFileObject tests only the entry.
  if (!StandsOnEntry(*resolved.entry, LOOKUP_SITE("FindFileObject", 110))) resolved.entry.reset();
  return resolved;
}

}  // namespace

void CheckDirectoryOpeningUnexpectedError(i_dir& directory) {
  // Taking the error clears the slot whatever follows, so the directory can be used again even
  // after a throw.
  const Common::Error error = TakeFileObjectError(directory);
  if (!error.HasError() || MeansAbsent(error)) return;
  // A directory may have no path to give; the error then carries an empty one.
  const char16_t* path = directory.GetPath();
  Common::Error invalid =
      MakePathError(LOOKUP_SITE("CheckDirectoryOpeningUnexpectedError", 51), kInvalidFileError,
                    GetMessageText(kMsgInvalidFileDetected), path == nullptr ? u"" : path);
  throw SetErrorCause(invalid, error);
}

bool DoesDirectoryExist(i_dir& directory) {
  const std::unique_ptr<i_dir::iterator> it(directory.GetIterator());
  if (it == nullptr) {
    CheckDirectoryOpeningUnexpectedError(directory);
    return false;
  }
  const Common::Error error = TakeFileObjectError(*it);
  // An empty directory reports the end at once, which still proves that it can be listed.
  if (error.HasError() && error.GetCode() != kFileEndReached) {
    throw InvalidFile(LOOKUP_SITE("DoesDirectoryExist", 171), error);
  }
  return true;
}

bool DoesDirectoryExist(i_dir& directory, const std::u16string& name) {
  // A child that cannot be opened at all throws here. False comes only from trying to list the
  // opened child.
  const std::unique_ptr<i_dir> child = OpenDirectory(directory, name);
  return DoesDirectoryExist(*child);
}

bool FindFileObject(i_dir& base, const std::u16string& path, bool follow_links) {
  std::u16string name;
  const std::unique_ptr<i_dir> parent = OpenDirOfFile(base, path, name);
  const char16_t* parent_path = parent->GetPath();
  if (parent_path == nullptr || parent_path[0] == 0) {
    Common::Error error =
        InitErrorWithMessage(LOOKUP_SITE("FindFileObject", 77), kFilePathNotIdentifiedError,
                             GetMessageText(kMsgFilePathNotIdentified));
    throw SetErrorCause(error, TakeFileObjectError(*parent));
  }
  ConcatUri(LOOKUP_SITE("FindFileObject", 77), parent_path, name);
  const std::unique_ptr<i_dir> self(parent->OpenDir(u"."));
  if (self == nullptr)
    throw InvalidFile(LOOKUP_SITE("FindFileObject", 78), TakeFileObjectError(*parent));

  // The directory of the entry in hand once a link led out of `self`; declared first so that the
  // entry goes before its directory.
  std::unique_ptr<i_dir> holder;
  std::unique_ptr<i_dir::iterator> entry =
      FindEntry(*self, name, LOOKUP_SITE("FindFileObject", 81));
  if (entry == nullptr) return false;
  // Links are followed one per round. With 40 links, rounds 0 to 39 resolve them and the loop ends
  // on the file; with 41, the entry is still a link when hops reaches 40 and the limit throws.
  // Loops need no detection of their own.
  for (uint32_t hops = 0; follow_links && entry->GetType() == kEntrySymbolicLink; ++hops) {
    if (hops == kMaxSymbolicLinkHops) throw TooManyLinks(path);
    // The target text is relative to the directory holding the current link, which is self only
    // until the first link is resolved.
    Resolved next = ResolveLink(holder != nullptr ? *holder : *self, *entry, *self);
    if (next.entry == nullptr) return false;
    // The entry is replaced before holder: this frees the old entry while the directory it came
    // from is still alive.
    entry = std::move(next.entry);
    holder = std::move(next.directory);
  }
  // Without following, a link to a directory gives true, since the link itself is no directory.
  return (entry->GetType() & kEntryDirectory) == 0;
}
