// Makes sure a directory exists below a directory object, creating missing ancestors first.
#pragma once

#include <memory>
#include <string>

#include "plugin/file/model/dir_object.h"

// The directory object for `path` (relative to `directory`, or absolute), created when missing.
// Throws 0x15d0130 when the path cannot be opened and 0x4000a when it cannot be created, with the
// reason as cause.
std::unique_ptr<rio_dir> CreateDirectoryRecursively(rio_dir& directory, const std::u16string& path);
// The same with `rights` for the directory `path` names when it has to be created (missing
// ancestors get the default).
std::unique_ptr<rio_dir> CreateDirectoryRecursively(rio_dir& directory, const std::u16string& path,
                                                    const access_rights* rights);
