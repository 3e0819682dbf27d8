// A place decorator that serialises every operation touching the place's contents under one
// recursive mutex per decorator object, so a wrapped place that calls back into it on the same
// thread does not deadlock. Files it opens are used outside the lock. The URI, flags, tape
// slices, location and kind are not locked.
#pragma once

#include <memory>

#include "plugin/places/archive_place.h"

namespace AppBackup {

std::unique_ptr<ArchivePlace> CreateThreadSafeArchivePlace(std::shared_ptr<ArchivePlace> place);

}  // namespace AppBackup
