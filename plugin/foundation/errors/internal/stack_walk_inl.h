/*
 * Captures the calling thread's return addresses in a fixed array, resolves them together and
 * feeds the formatted lines to the consumer.
 */
#pragma once

#include <execinfo.h>

#include <cstdlib>
#include <memory>

inline constexpr int kMaxStackFrames = 32;

template <typename Consumer>
void WalkStack(Consumer consumer) {
  void* addresses[kMaxStackFrames];
  const int count = backtrace(addresses, kMaxStackFrames);
  if (count <= 0) return;
  /* The strings lie in the same block as the pointer array, so one free releases both. */
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(addresses, count),
                                                       &std::free);
  if (!symbols) return;
  for (int i = 0; i < count; ++i) {
    if (!consumer(i, FormatStackFrame(symbols.get()[i]))) return;
  }
}
