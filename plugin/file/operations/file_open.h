// Throwing helpers that open directories by name or by path. The given directory is borrowed; the
// result is owned by the caller and never null. On failure the directory's slot is left clear, so
// it can be used again.
#pragma once

#include <memory>
#include <string>

#include "plugin/file/model/dir_object.h"

// The child directory `name`; 0x15d0130 with the directory's error as cause when it cannot be had.
std::unique_ptr<i_dir> OpenDirectory(i_dir& directory, const char16_t* name);
std::unique_ptr<i_dir> OpenDirectory(i_dir& directory, const std::u16string& name);

// The directory that holds the last component of `path`, which goes to `name`. A directory that
// cannot find parents itself (0x4000e anywhere in its error) gets the path split here and the
// parent opened by name; other failures throw 0x15d0130 with the directory's error as cause.
std::unique_ptr<i_dir> OpenDirOfFile(i_dir& directory, const std::u16string& path,
                                     std::u16string& name);
