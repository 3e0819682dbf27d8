// Decorators that make reading observe a canceller: once it is cancelled, every `Read` does
// nothing and leaves 0x4000f "Canceled." in the decorator's slot (the caller's count untouched),
// so whoever reads through it stops at the next read. Every other operation is forwarded
// unchanged, and the wrapped file's error moves into the decorator's slot after each call; while
// the slot holds an error nothing is forwarded. A decorator over no file answers each forwarded
// call with 0x4000e. The decorator shares the file and the canceller; one thread at a time, while
// any thread may cancel.
#pragma once

#include <memory>

#include "plugin/file/model/file_object.h"
#include "plugin/foundation/threads/canceller.h"

// A pending error of `file` moves into the new decorator. A null canceller throws 0x15d0015.
std::unique_ptr<ri_file> CreateCancelCheckingRiFile(
    std::shared_ptr<ri_file> file, std::shared_ptr<AppBackup::Canceller> canceller);
std::unique_ptr<rio_file> CreateCancelCheckingRioFile(
    std::shared_ptr<rio_file> file, std::shared_ptr<AppBackup::Canceller> canceller);
