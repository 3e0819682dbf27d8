/*
 * Helpers that return errors instead of throwing them: a plain block copy, directory creation with
 * missing ancestors, removal of a whole tree, and requests for entry flags. They share one habit:
 * call the object, then take the error out of its slot, which both yields the result and leaves
 * the object usable. Creation climbs until an ancestor can be made and then works back down;
 * removal goes on after failures and returns the first.
 */
#include "plugin/file/operations/file_utils.h"

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "plugin/file/model/file_errors.h"
#include "plugin/file/model/file_requests.h"

namespace {

constexpr uint64_t kSiteConstant = 0x7A1F3E90C2D45B60;

// Entry kinds that are removed as a whole, never descended into.
constexpr uint32_t kWholeEntryKind1 = 150;
constexpr uint32_t kWholeEntryKind2 = 151;

bool IsWholeEntryKind(uint32_t type) {
  return type == kWholeEntryKind1 || type == kWholeEntryKind2;
}

bool IsDoneOrExists(const Common::Error& error) {
  // "Already exists" counts as success, so a directory made by someone else in the meantime does
  // no harm.
  return !error.HasError() || ErrorChainHasCode(error, kFileAlreadyExists);
}

// Keeps the first error of a best-effort walk.
void KeepFirst(Common::Error& kept, Common::Error error) {
  if (!kept.HasError() && error.HasError()) kept = std::move(error);
}

// Creates each directory of `pending`, outermost first; the last one, the caller's, with `rights`.
Common::Error CreatePending(const std::list<rio_dir*>& pending, const access_rights* rights) {
  for (rio_dir* directory : pending) {
    // Only the caller's directory, last in the list, gets the rights; ancestors pass null.
    directory->CreateDir(u".", directory == pending.back() ? rights : nullptr);
    Common::Error error = TakeFileObjectError(*directory);
    if (!IsDoneOrExists(error)) return error;
  }
  return Common::Error();
}

}  // namespace

Common::Error SimpleCopyFile(i_file* source, o_file* target, uint64_t& copied,
                             uint32_t buffer_bytes) {
  copied = 0;
  if (source == nullptr) {
    return MakeFileError(TARVO_ERROR_SITE_AT(kSiteConstant, "SimpleCopyFile", 169), kFileReadError);
  }
  if (target == nullptr) {
    return MakeFileError(TARVO_ERROR_SITE_AT(kSiteConstant, "SimpleCopyFile", 171),
                         kFileWriteError);
  }
  const std::unique_ptr<char[]> buffer(new char[buffer_bytes]);
  for (;;) {
    uint32_t read = 0;
    source->Read(buffer.get(), buffer_bytes, &read);
    if (source->HasError()) return TakeFileObjectError(*source);
    if (read == 0) return Common::Error();
    uint32_t written = 0;
    target->Write(buffer.get(), read, &written);
    // A short write without an error of its own is turned into one, so the test below handles both
    // cases.
    if (!target->HasError() && written != read) SetFileObjectError(*target, MakeShortWriteError());
    if (target->HasError()) return TakeFileObjectError(*target);
    copied += read;
    // A block smaller than the buffer is taken as the end, which saves the final empty read. Data
    // of exactly one buffer still needs a second read.
    if (read < buffer_bytes) return Common::Error();
  }
}

Common::Error SimpleCopyFile(i_file* source, o_file* target, uint32_t buffer_bytes) {
  uint64_t copied = 0;
  return SimpleCopyFile(source, target, copied, buffer_bytes);
}

Common::Error CreateDirectoryWithParents(rio_dir& directory, const access_rights* rights) {
  // An iterator on the directory itself means that it exists, and nothing has to be created.
  if (std::unique_ptr<i_dir::iterator> self(directory.GetSelfIterator()); self != nullptr) {
    return Common::Error();
  }
  std::unique_ptr<rio_dir> parent(directory.OpenDir(u".."));
  directory.CreateDir(u".", rights);
  Common::Error last_error = TakeFileObjectError(directory);
  if (IsDoneOrExists(last_error)) return Common::Error();

  // Directories still to create, outermost first; all but the caller's are owned here.
  std::list<rio_dir*> pending = {&directory};
  std::vector<std::unique_ptr<rio_dir>> opened;
  // Climbs until a creation succeeds. For a/b/c with nothing there, c and b fail and become
  // pending as b, c; a is made, and then CreatePending makes b and c in that order.
  while (parent != nullptr) {
    const char16_t* parent_path = parent->GetPath();
    // The climb goes on only while CompareDir gives 1 for the parent against the outermost pending
    // directory and the parent has a path. Otherwise the last creation error is returned.
    if (parent->CompareDir(pending.front()) != 1 || parent_path == nullptr || parent_path[0] == 0) {
      break;
    }
    parent->CreateDir(u".", nullptr);
    last_error = TakeFileObjectError(*parent);
    if (IsDoneOrExists(last_error)) return CreatePending(pending, rights);
    pending.push_front(parent.get());
    std::unique_ptr<rio_dir> grandparent(parent->OpenDir(u".."));
    // Keeps the object alive, because pending holds only a raw pointer to it.
    opened.push_back(std::move(parent));
    parent = std::move(grandparent);
  }
  return last_error;
}

Common::Error RemoveDirectoryTree(rio_dir& root, bool content_only) {
  bool root_whole = false;
  if (!content_only) {
    std::unique_ptr<i_dir::iterator> self(root.GetSelfIterator());
    // A root of a whole kind starts out as expanded, so its content is never listed and only the
    // removal is tried.
    root_whole = self != nullptr && !self->HasError() && IsWholeEntryKind(self->GetType());
  }
  // Each directory comes to the front twice: first to be listed, then, once its children are gone,
  // to be removed. For a root holding a and b the list becomes b, a, root.
  struct Level {
    rio_dir* directory;
    bool expanded;
  };
  std::list<Level> levels = {{&root, root_whole}};
  Common::Error kept;
  while (!levels.empty()) {
    Level& level = levels.front();
    rio_dir* directory = level.directory;
    if (!level.expanded) {
      // Set before listing, so a directory that cannot be listed is not tried again but goes on to
      // removal.
      level.expanded = true;
      std::unique_ptr<i_dir::iterator> it(directory->GetIterator());
      if (it == nullptr) {
        KeepFirst(kept, TakeFileObjectError(*directory));
        continue;
      }
      std::vector<std::u16string> files;
      for (; !it->HasError(); it->Next()) {
        const uint32_t type = it->GetType();
        if (type == kEntryDirectory || IsWholeEntryKind(type)) {
          rio_dir* child = directory->OpenDir(it.get());
          if (child != nullptr) {
            // Children of a whole kind are pushed as already expanded and so skip the listing.
            // Adding to a std::list leaves the reference to the current level valid.
            levels.push_front({child, type != kEntryDirectory});
          } else {
            KeepFirst(kept, TakeFileObjectError(*directory));
          }
        } else if (type < kEntryDirectory) {
          // Symbolic links land here too: the link goes, its target stays.
          files.emplace_back(it->GetName());
        }
      }
      // Names are gathered first and removed only after the iterator is gone, so the listing never
      // runs over a directory that is changing.
      it.reset();
      for (const std::u16string& name : files) {
        directory->Remove(name.c_str());
        KeepFirst(kept, TakeFileObjectError(*directory));
      }
      continue;
    }
    levels.pop_front();
    // An empty list means that the directory just taken off is the root, which stays when only its
    // content is to go.
    if (levels.empty() && content_only) break;
    directory->RemoveDir(u".");
    KeepFirst(kept, TakeFileObjectError(*directory));
    // The root belongs to the caller and must not be deleted; the children were opened by this
    // walk and are freed below.
    if (levels.empty()) break;
    delete directory;
  }
  return kept;
}

Common::Error GetEntryInodeFlags(i_dir& directory, const char16_t* name, uint32_t& flags) {
  std::unique_ptr<i_file> entry(directory.OpenI(name, true));
  if (entry == nullptr) return TakeFileObjectError(directory);
  FlagsRequest request{kRequestGetInodeFlags, 0};
  entry->IOCTL(&request);
  // Copied even when the request fails, in which case the 0 set above remains unless the call
  // changed it. If the entry cannot be opened, flags is not touched.
  flags = request.flags;
  return TakeFileObjectError(*entry);
}

Common::Error GetEntryExtraFlags(o_dir& directory, const char16_t* name, uint32_t& value) {
  // The entry is named inside the request and the directory answers for it, so nothing has to be
  // opened.
  ExtraFlagsRequest request{kRequestGetExtraFlags, name, 0};
  directory.IOCTL(&request);
  value = request.value;
  return TakeFileObjectError(directory);
}

Common::Error SetEntryExtraFlags(o_dir& directory, const char16_t* name, uint32_t value) {
  ExtraFlagsRequest request{kRequestSetExtraFlags, name, value};
  directory.IOCTL(&request);
  return TakeFileObjectError(directory);
}

Common::Error SetFileExtraFlags(file_object& file, uint32_t value) {
  // Goes to the open object itself, hence a request without a name.
  FlagsRequest request{kRequestSetFileExtraFlags, value};
  file.IOCTL(&request);
  return TakeFileObjectError(file);
}
