// The place whose files are the named entries of the host's archive. Reading, writing and the
// existence test are all built on `HostArchive::OpenNamedEntry`; renaming, deleting, measuring,
// tape slices and the location are not supported and throw 0x15d0016.
//
// A writing place (a session that saves, appends or deletes) holds the archive for itself: it
// locks the entry "tarvo-writer.lock" (first byte, exclusive, no wait) for as long as it is open,
// and a second writer is refused with 0x15e0030 (the host's 0x40017; a lock failing otherwise is
// 0x15d0130 naming the entry, as is any failure of the writer's own opens). It writes a token of
// its own into that entry and, before each open for writing and before its commit, makes sure the
// entry the archive names still holds it: one removed or replaced meanwhile (which lets a second
// writer in) fails with 0x15e0032.
// What it opens with `kPlaceOpenReplace` (only the storage's databases) goes to a shadow entry
// beside the live one; `Commit(…, true)` switches every shadow of the session in one
// step (internal/entry_switch.h), so a failure or a kill at any instant leaves either the earlier
// state or the new one. A writer first finishes a switch an earlier one committed; a reading place
// reads the shadows of such a switch in place of their live entries. A switch that fails its
// checks (internal/entry_switch.h) stops the writer with 0x15e0031; a reader traces that as a
// warning and reads the live entries. Other open flags are ignored. An entry opened for writing,
// shadow or not, starts empty; one opened for reading and writing keeps its content.
//
// A reading place notes the lock entry's token and the switch record as it opens, and its `Close`
// fails with 0x15e0036 when either has changed since: a save then changed the archive while it was
// read, and what was read may mix two states. Every writer renews its token after the copies of a
// switch, before it clears the record, and after finishing a switch it found, so no save that
// changes an entry leaves both marks as they were.
//
// Writes and existence tests are serialised by the place's own mutex, which also guards the cache
// of names known to exist; reads take no lock. The host archive is borrowed and must outlive the
// place.
#pragma once

#include <memory>
#include <string>

#include "plugin/places/archive_place.h"
#include "plugin/places/host_archive.h"

namespace AppBackup {

// The storage property the ranked storage reads for its metadata file: "SqliteRanked.meta" →
// "metadata.sqlite".
StoragePropertyMap MakeMetadataFileNameMap();

// A save changed the archive while a reading place was open: what was read may mix two states.
inline constexpr std::uint32_t kArchiveChangedWhileReadErrorCode = 0x15E0036;

// `place_name` is the place URI, answered by `GetUri`. A reading place writes in place; its `Close`
// throws 0x15e0036 when a save changed the archive since it opened.
std::unique_ptr<ArchivePlace> CreateArchivePlaceOverArchive(HostArchive* archive,
                                                            const std::u16string& place_name);
// Throws 0x15e0030 when another writer holds the archive, 0x15e0031 when the switch an earlier
// writer committed fails its checks, and an error naming the entry when it cannot be finished.
std::unique_ptr<ArchivePlace> CreateWritingArchivePlaceOverArchive(
    HostArchive* archive, const std::u16string& place_name);

}  // namespace AppBackup
