// Free functions over the file and directory interfaces: copying a file, creating a directory with
// its missing ancestors, removing a directory tree, and one-call wrappers of the inode-flag and
// extra-flag requests. Each returns an error (empty on success); an object's error is moved out of
// its slot into the result.
#pragma once

#include <cstdint>

#include "platform/hostcommon/error.h"
#include "plugin/file/model/dir_object.h"

// The buffer size callers use for file copies.
inline constexpr uint32_t kCopyBufferBytes = 65536;

// Copies until a short read; a target taking fewer bytes than offered is 0x40004. The target is
// not flushed.
Common::Error SimpleCopyFile(i_file* source, o_file* target, uint64_t& copied,
                             uint32_t buffer_bytes);
Common::Error SimpleCopyFile(i_file* source, o_file* target, uint32_t buffer_bytes);

// `directory` is any object with both sides (such as `rio_dir`). Missing ancestors get default
// permissions, the directory itself `rights` (null: the default). An existing directory, or one
// that another creator made meanwhile, is success.
Common::Error CreateDirectoryWithParents(rio_dir& directory, const access_rights* rights);

// Depth first, best effort: the first error met is returned and the rest goes on. Symbolic links
// are removed, never followed. With `content_only` the root stays, emptied.
Common::Error RemoveDirectoryTree(rio_dir& directory, bool content_only);

Common::Error GetEntryInodeFlags(i_dir& directory, const char16_t* name, uint32_t& flags);
Common::Error GetEntryExtraFlags(o_dir& directory, const char16_t* name, uint32_t& value);
Common::Error SetEntryExtraFlags(o_dir& directory, const char16_t* name, uint32_t value);
Common::Error SetFileExtraFlags(file_object& file, uint32_t value);
