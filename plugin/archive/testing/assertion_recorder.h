// Records the lines of the safe assertions that fail while it lives, instead of tracing them.
// One at a time, on the test's thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/foundation/errors/trace.h"

namespace archive_testing {

class AssertionRecorder {
 public:
  AssertionRecorder() {
    Texts().clear();
    SetSafeAssertTraceHook(Record);
  }
  ~AssertionRecorder() { SetSafeAssertTraceHook(TraceAnsiText); }
  AssertionRecorder(const AssertionRecorder&) = delete;
  AssertionRecorder& operator=(const AssertionRecorder&) = delete;

  // The reports so far, oldest first; `Take` empties the list.
  std::vector<std::string> Take() {
    std::vector<std::string> taken;
    taken.swap(Texts());
    return taken;
  }
  // Whether some report so far names `text`.
  bool Saw(const std::string& text) const {
    for (const std::string& report : Texts()) {
      if (report.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  static std::vector<std::string>& Texts() {
    static std::vector<std::string> texts;
    return texts;
  }
  // A report comes as its line, then its stack: only the line is kept.
  static void Record(int32_t, uint16_t, uint16_t, const char* text) {
    if (std::string_view(text).starts_with("Assertion failed")) Texts().push_back(text);
  }
};

}  // namespace archive_testing
