// Change notification of local directories: one process-wide watcher thread (from the core pool)
// polls the modification time of every watched directory and calls its `dir_notification` once
// per change; a directory is then quiet until `Renotify` or a new `EnableNotification`. A failed
// status query counts as a state of its own, so a removed and a recreated directory are both
// reported. The first look at a newly watched directory only records its state. Each directory is
// looked at about once a second while there are at most ten; with more, one every 100 ms.
// Callbacks run on the watcher thread without the watcher's lock held, so they may call
// `Renotify` and `EnableNotification`. Waits count on the monotonic clock. The thread stops when
// the module is unloaded.
#pragma once

#include <cstdint>
#include <string>

class dir_notification;
class posix_dir;

// One watched directory. Guarded by the watcher's lock.
struct NotificationNode {
  std::string path;            // the directory's path, examined by the watcher
  dir_notification* callback;  // holds one reference
  uint32_t last_seconds = 0;
  int32_t last_nanoseconds = -1;  // -1 never examined, -2 the status query failed
  bool in_ring = false;
  int32_t users = 1;  // directory objects pointing here
  NotificationNode* next = nullptr;
  NotificationNode* previous = nullptr;
};

class DirWatcher {
 public:
  // Starts (callback) or stops (null) notification for `directory`; sets its slot.
  static void Enable(posix_dir& directory, dir_notification* callback);
  static void Renotify(posix_dir& directory);
  // Points a temporary directory of the watcher at `node`, as one more user.
  static void AttachForCallback(posix_dir& directory, NotificationNode* node);

  // The pause between two examinations while `count` directories are watched.
  static uint32_t IntervalMilliseconds(uint32_t count);
  // The number of directories waiting for their next change.
  static uint32_t WatchedCount();
};

// Stops the watcher thread; registered to run when the module is unloaded.
void StopNotificationThread();
