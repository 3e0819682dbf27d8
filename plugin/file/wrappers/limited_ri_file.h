// A window of another random-access file: window position 0 is the inner file's `offset`, and
// the window ends `length` bytes later. Reads stop at the window's end, positions outside it are
// refused with 0x40005, range locks are cut to it; control requests pass to the inner file
// unchanged (inner positions). The window shares the inner file, which nobody else may move while
// the window is read: reading goes on from where the window left the inner file.
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/file/model/file_object.h"

// Positions the inner file at `offset`. Throws 0x4001f "Invalid usage." for a length that is
// negative as a signed number or that makes the window end beyond 2^64, and the inner file's own
// error when it cannot be positioned.
std::unique_ptr<ri_file> CreateLimitedRiFile(std::shared_ptr<ri_file> inner, uint64_t offset,
                                             uint64_t length);
