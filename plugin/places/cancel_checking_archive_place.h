// A place decorator that checks a canceller before every operation touching the place's contents
// (0x4000f "Canceled." at the operation's own site, nothing forwarded) and wraps every file it
// opens so that the file's reads, seeks and size queries check the same canceller. The URI,
// flags, tape slices, location and kind still answer after cancellation.
#pragma once

#include <memory>

#include "plugin/foundation/threads/canceller.h"
#include "plugin/places/archive_place.h"

namespace AppBackup {

std::unique_ptr<ArchivePlace> CreateCancelCheckingArchivePlace(
    std::shared_ptr<ArchivePlace> place, std::shared_ptr<Canceller> canceller);

}  // namespace AppBackup
