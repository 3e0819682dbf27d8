/*
 * Gives simple forms of an assertion report, which prints and lets the program go on, and of two
 * error raisers, which throw `std::runtime_error`.
 */
#pragma once
// Temporary stand-ins until the error and assertion API lands.
#include <cstdio>
inline int SafeAssertFailed(const char* expression, const char* file, int line) {
  std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", expression, file, line);
  return 1;
}
#include <stdexcept>
// Only `code` reaches the exception, as its decimal text; the other arguments are dropped.
[[noreturn]] inline void RaiseSemaphoreError(int code, const char*, int, int) {
  throw std::runtime_error(std::to_string(code));
}
[[noreturn]] inline void RaiseThreadPoolError(const char*, int) { throw std::runtime_error("7"); }
