// What the entry backup and restore requests of a local directory carry: the caller's chunk
// stream, its callback and the flags. The stream and callback interfaces belong to the entry
// backup and restore.
#pragma once

#include <cstdint>

class BackupCallback;

struct BackupContext {
  void* chunks;              // backup: the chunk writer; restore: the chunk reader
  BackupCallback* callback;  // null: no progress, never cancelled, no questions
  uint32_t flags;
};

// Flags.
inline constexpr uint32_t kRestoreIgnoresTimes = 2;
inline constexpr uint32_t kBackupNoPlainData = 4;
inline constexpr uint32_t kBackupOnlyPlainData = 8;
