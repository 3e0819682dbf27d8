// Consolidation: an archive's metadata rewritten as one session of an output archive. Every item of
// the reading archive that is still valid is copied depth first under a new, dense id (the i-th
// copied item gets id i) and keeps its data where it is; before copying, children that only items
// of later slices still link to are invalidated with their invalidated parents. Runs on an output
// archive made over the archive's streams with `input` as the archive it continues; one run per
// output archive, on the caller's thread. Errors are returned, never thrown: a run that fails
// leaves its session without a finish record, so that it loads as broken.
#pragma once

#include "platform/hostcommon/error.h"

namespace ArchiveApi {

class OutputArchive;
class RiFilesInputArchive;

// Empty on success and for an input without sessions (nothing is written then).
Common::Error Consolidate(OutputArchive& output, RiFilesInputArchive& input);

}  // namespace ArchiveApi
