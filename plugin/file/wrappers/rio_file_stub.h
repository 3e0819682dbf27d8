// A read-write random-access file with nothing behind it. The empty stub reads as an empty file
// that can be positioned at 0 only; the failing stub refuses every read and position. Both refuse
// writes, flushes and truncation. Each refusal puts 0x4000e "The operation is not supported." into
// the slot, replacing what it held, and a refused `Read` or `Write` reports a count of 0xFFFFFFFF:
// callers go by the slot. Range locks and control requests keep the interface defaults.
#pragma once

#include <memory>

#include "plugin/file/model/file_object.h"

std::unique_ptr<rio_file> CreateRioFileStub(bool empty_file);
