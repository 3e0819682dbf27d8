// The platform-independent part of the entry backup: the chunks every directory and iterator can
// give (attributes, data, times, entry record). The local directory's "BKUP" adds the POSIX chunks
// (posix_backup.h). Each function returns the first failure; the chunks written before it stay
// with the caller.
#pragma once

#include "platform/hostcommon/error.h"
#include "plugin/file/backup/backup_chunks.h"
#include "plugin/file/model/backup_context.h"
#include "plugin/file/model/dir_object.h"

// The entry `entry` of `directory` (null: the directory itself, whose data is never backed up).
// A failure is wrapped as 0x40019 "Error occurred while backing up." naming the directory's path
// and the entry's name.
Common::Error CommonBackupFile(i_dir& directory, const file_identifier* entry,
                               const BackupContext& context);
// The entry `it` is on, with its data read from `file` (null: no data chunk).
Common::Error CommonBackupFile(i_file* file, i_dir::iterator* it, const BackupContext& context);
// Copies `file` into `chunk` in buffers of 16384 bytes, reporting the running total.
Common::Error BackupPlainStream(i_file& file, ChunkOutputStream& chunk,
                                const BackupContext& context);

// Writes one chunk holding `payload`; with `check_stream` a write failure of the chunk stream is
// the result.
Common::Error WriteSmallChunk(BackupChunkWriter& writer, ChunkKind kind, const void* payload,
                              uint32_t size, bool check_stream = true);
