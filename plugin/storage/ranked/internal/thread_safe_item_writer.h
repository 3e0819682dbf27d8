// `AppBackup::ThreadSafeItemWriterDelegate`: an item writer that runs every operation of the writer
// it wraps under a mutex of its own, so one writer can be reached from the write session's tasks
// on several threads. Children it creates come back wrapped the same way, each with its own mutex;
// blob streams are returned as they are (they serialise themselves). The mutex is held for the
// whole forwarded call and no other lock is taken, so there is no lock order to keep.
#pragma once

#include <memory>

#include "plugin/items/item_writer.h"

namespace AppBackup {

std::unique_ptr<ItemWriter> CreateThreadSafeItemWriterDelegate(std::shared_ptr<ItemWriter> writer);

}  // namespace AppBackup
