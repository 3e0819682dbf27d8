// The entry points that open a pair of archive streams (metadata and data) as an archive, and the
// checks that read only the first session header of a metadata stream. Each call builds its own
// stream manager and session; nothing is shared between calls. Errors are thrown: 0x170404 for
// metadata without a session header, 0x1703F6 for a schema other than the one expected, 0x1703E9
// for a stream whose file cannot be read (an encrypted file that could not be unwrapped).
//
//   std::unique_ptr<Archive> archive = OpenInputArchive(std::move(metadata), std::move(data));
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/archive/archive_item.h"
#include "plugin/archive/block/archive_options.h"
#include "plugin/archive/block/archive_stream.h"

namespace ArchiveApi {

// The options the stream's first session stored; the defaults when the metadata is empty. Reads at
// most the first valid unit within 256 bytes of the data start.
std::shared_ptr<ArchiveOptions> CheckArchiveOptions(Stream& metadata);

// Nothing for an empty file or a stored schema equal to `expected`.
void CheckArchiveSchema(Stream& metadata, uint16_t expected);

// A read-only archive that owns both streams; `data` may be null (metadata alone). The streams are
// taken on entry and destroyed when the archive cannot be built.
std::unique_ptr<Archive> OpenInputArchive(std::unique_ptr<Stream> metadata,
                                          std::unique_ptr<Stream> data);

}  // namespace ArchiveApi
