// Helpers of the values tests: running a call and telling its outcome as text.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/hostcommon/error.h"

namespace values_testing {

inline std::string CodeText(uint32_t code) {
  char text[16];
  std::snprintf(text, sizeof(text), "err:%X", code);
  return text;
}

// "err:<code>" for a thrown Common::Error, else what `run` returns.
template <class Run>
std::string Outcome(Run run) {
  try {
    return run();
  } catch (const Common::Error& error) {
    return CodeText(error.GetCode());
  }
}

// The failed expression of a 0x15D001F error.
inline std::string ExpressionOf(const Common::Error& error) {
  const ErrorRecord* record = error.GetRecord();
  const char* expression = record->operations->GetAnsiParameter(record, "Expression");
  return expression == nullptr ? "" : expression;
}

}  // namespace values_testing
