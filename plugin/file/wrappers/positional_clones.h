// Independent read-only clones of one random-access file, for readers on different threads. Each
// clone has its own position and error slot; every call that reaches the shared file runs under
// one lock, and the file is moved only when a clone's position differs from where it was left,
// so one clone reading sequentially costs no extra seeks (clones read in turn seek on every
// switch). The file lives until the generator and every clone are gone, in any order. A clone
// belongs to one thread at a time.
//
//   auto clones = CreateRiFileCloneGenerator(std::move(file));
//   std::unique_ptr<ri_file> reader;
//   clones->GetValue(reader);  // a fresh clone at position 0
#pragma once

#include <memory>

#include "plugin/file/model/file_object.h"
#include "plugin/foundation/system/value_generator.h"

using RiFileCloneGenerator = AppBackup::ValueGenerator<std::unique_ptr<ri_file>>;

std::unique_ptr<RiFileCloneGenerator> CreateRiFileCloneGenerator(std::unique_ptr<ri_file> file);
