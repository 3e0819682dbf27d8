// Existence tests over directory objects. An absent object is an ordinary answer (false); any
// other failure to look is thrown, with the failing object's error as cause and its slot left
// empty.
#pragma once

#include <cstdint>
#include <string>

#include "plugin/file/model/dir_object.h"

// Links followed by `FindFileObject` before it gives up, as the kernel's own limit.
inline constexpr uint32_t kMaxSymbolicLinkHops = 40;

// Moves the error out of `directory`'s slot and returns when it means the object is absent (not
// found, end of data, or ENOENT anywhere in its chain); otherwise throws 0x15d0130 with the
// directory's path as "path".
void CheckDirectoryOpeningUnexpectedError(i_dir& directory);

// True when `directory` can be listed (an empty one too).
bool DoesDirectoryExist(i_dir& directory);
// True when the child directory `name` of `directory` can be listed.
bool DoesDirectoryExist(i_dir& directory, const std::u16string& name);

// True when `path` (relative to `base`, or absolute) names an existing entry that is not a
// directory. With `follow_links` each symbolic link is followed to its target, read relative to
// the link's own directory; a chain longer than 40 links (a loop among them) throws 0x15d0130
// naming `path`, with an ELOOP cause.
bool FindFileObject(i_dir& base, const std::u16string& path, bool follow_links);
