// The check of an archive's newest session after a write stopped half way: every item of the
// session is visited, empty or unreadable ones are invalidated and, when the data stream is taken
// into account, the readable length of the data stream is found (the greatest part begin whose
// unit passes its full check), nonresident parts past it are cut from their items and the recovery
// warning 0x170406 is traced. The archive files are not changed: invalidations and cuts go to the
// archive's external invalidation support, lowered sizes to its total session. Runs while nothing
// else uses the archive.
#pragma once

#include "plugin/archive/internal/read/input_session.h"
#include "plugin/archive/internal/read/ri_files_input_archive.h"

namespace ArchiveApi {

inline constexpr uint32_t kRecoveredPartiallyWarning = 0x170406;

// Nothing without a session. `use_data_stream` needs a data stream with data (safe assertion).
// Errors of the walk, the data stream manager and the invalidation support propagate; those of
// one item are traced (0x1703EC, level 2) and invalidate it.
void RunLastSessionCheck(RiFilesInputArchive& archive, InputSession* session, bool use_data_stream);

// The check of the newest session after an interrupted write, run by the archive's preload
// result: a complete session is checked with its data, an unfinished or broken one never.
void CheckLastSession(RiFilesInputArchive& archive);
// Unfinished: checked without the data (`force`: with it); broken: with the data; complete: only
// when forced, without the data.
void CheckLastSessionIfNeeded(RiFilesInputArchive& archive, bool force);

// For an archive opened to be appended to: when the sessions recorded data past the data file's
// end (the file was cut), every item's parts from the first that runs past it are cut from the item
// through the archive's invalidation support, which marks the item partially broken, and 0x170406
// is traced with the file's end and the recorded end. New data written at the file's end is then
// never read as an old item's. Nothing when the data is whole.
void FlagPartsPastDataEnd(RiFilesInputArchive& archive);

}  // namespace ArchiveApi
