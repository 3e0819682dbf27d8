// The mark a live save keeps on its folder of database mirrors, and the removal of the folders
// whose save is gone: a host killed mid-save leaves its folder of copies behind, and no one else
// would ever remove it.
//
// A folder is owned while a descriptor of its "owner.lock" holds an exclusive `flock`. The lock
// ends with its process however that ends, and unlike a pid it never names a process that came
// later. `flock`, not `fcntl`: an `fcntl` lock belongs to the whole process, so a second save in
// the same host would take the first one's folder for free. The file is locked under another name
// and renamed into place, so an "owner.lock" is never seen unlocked while its owner lives.
//
// Not for two threads at once on one object; separate objects may run on any threads.
#pragma once

#include <cstdint>
#include <string>

#include "plugin/foundation/system/non_copyable.h"

namespace AppBackup {

inline constexpr char kMirrorOwnerLockName[] = "owner.lock";
// A folder without the mark is an earlier version's or one killed before marking it: it is taken
// for abandoned only when nothing in it changed for this long, well past the longest save.
inline constexpr std::int64_t kUnmarkedMirrorFolderSeconds = 6 * 60 * 60;

class MirrorFolderOwner : private Common::NonCopyable {
 public:
  // Marks `folder` (a path, UTF-8) as owned by this object until it is destroyed. Throws
  // 0x15d0130, naming the file and the system's words (the call's error as the cause), when it
  // cannot (a file system without `flock`, a folder gone): an unmarked folder in use could be
  // taken for abandoned.
  explicit MirrorFolderOwner(const std::string& folder);
  ~MirrorFolderOwner();

 private:
  int descriptor_ = -1;
};

// Removes the folders of `directory` named as the mirroring engine names them (a GUID in upper
// case) whose owner is gone: marked with a free lock, or unmarked and unchanged for
// kUnmarkedMirrorFolderSeconds by the clock `now` (seconds since 1970). Never `keep`, never one
// whose lock is held. Failures are traced as warnings, never thrown: they cost space, not the save.
void RemoveAbandonedMirrorFolders(const std::string& directory, const std::string& keep,
                                  std::int64_t now);

}  // namespace AppBackup
