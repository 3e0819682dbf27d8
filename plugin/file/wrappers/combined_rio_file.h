// A read-write random-access file joined from two parts: reads, positions, size and range locks go
// to the reading part, writes and flushes to the writing part; each part keeps its own position.
// Control requests go to the reading part and, when it answers 0x4000e (not supported), to the
// writing part. `Truncate` and `LockExclusive` are refused with 0x4000e. A part's error moves into
// this file's slot; while the slot holds one nothing is forwarded (counts 0, positions and size
// all bits set). The parts may be shared; the file takes no lock.
#pragma once

#include <memory>

#include "plugin/file/model/file_object.h"

std::unique_ptr<rio_file> CreateCombinedRioFile(std::shared_ptr<ri_file> reader,
                                                std::shared_ptr<o_file> writer);
