/*
 * Formats one line of backtrace_symbols output into aligned columns: module, demangled name,
 * offset and the rest. WalkStack calls FormatStackFrame for each frame before handing it to its
 * consumer. A line without a usable pair of parentheses is only padded.
 */
#include "plugin/foundation/errors/internal/stack_walk.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kMaxFrameLineBytes = 4096;

// The demangler allocates its result with malloc, hence free. A name it rejects, such as the plain
// C name main, is returned unchanged.
std::string Demangle(const std::string& name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), &std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : name;
}

}  // namespace

std::string FormatStackFrame(const char* symbol_line) {
  const std::string line(symbol_line);
  const size_t open = line.rfind('(');
  const size_t plus = line.rfind('+');
  const size_t close = line.rfind(')');
  char formatted[kMaxFrameLineBytes];
  if (open == std::string::npos || close == std::string::npos || open > close) {
    std::snprintf(formatted, sizeof(formatted), "%-40s", line.c_str());
    return formatted;
  }
  // A plus sign counts only between the parentheses: in "libstdc++.so(f) [0x1]" the last one
  // belongs to the module name.
  const bool has_offset = plus != std::string::npos && plus > open && plus < close;
  const std::string module = line.substr(0, open);
  const std::string name = Demangle(line.substr(open + 1, (has_offset ? plus : close) - open - 1));
  const std::string offset = has_offset ? line.substr(plus + 1, close - plus - 1) : "";
  const std::string rest = line.substr(close + 1);
  if (has_offset) {
    std::snprintf(formatted, sizeof(formatted), "%-30s ( %-40s  + %-6s) %s", module.c_str(),
                  name.c_str(), offset.c_str(), rest.c_str());
  } else {
    std::snprintf(formatted, sizeof(formatted), "%-30s ( %-40s    %-6s) %s", module.c_str(),
                  name.c_str(), offset.c_str(), rest.c_str());
  }
  return formatted;
}
