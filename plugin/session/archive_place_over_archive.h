// The place whose files are the named entries of the host's archive. Reading, writing and the
// existence test are all built on `HostArchive::OpenNamedEntry`; renaming, deleting, measuring,
// tape slices and the location are not supported and throw 0x15d0016. Open flags are ignored.
//
// Writes and existence tests are serialised by the place's own mutex, which also guards the cache
// of names known to exist; reads take no lock. The host archive is borrowed and must outlive the
// place.
#pragma once

#include <memory>
#include <string>

#include "plugin/session/archive_place.h"
#include "plugin/session/host_archive.h"

namespace AppBackup {

// The storage property the ranked storage reads for its metadata file: "SqliteRanked.meta" →
// "metadata.sqlite".
StoragePropertyMap MakeMetadataFileNameMap();

// `place_name` is the place URI, answered by `GetUri`.
std::unique_ptr<ArchivePlace> CreateArchivePlaceOverArchive(HostArchive* archive,
                                                            const std::u16string& place_name);

}  // namespace AppBackup
