// Listing of the calling thread's stack, one formatted line per frame.
#pragma once

#include <string>

// Calls `consumer(frame index, line)` for up to 32 frames, innermost first; stops early when the
// consumer returns false.
template <typename Consumer>
void WalkStack(Consumer consumer);

// The formatted form of one symbol line "module(name+offset) rest".
std::string FormatStackFrame(const char* symbol_line);

#include "plugin/foundation/errors/internal/stack_walk_inl.h"
