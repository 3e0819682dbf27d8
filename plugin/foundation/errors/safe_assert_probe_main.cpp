// Test helper: fails an assertion or closes a bad descriptor under the settings of its
// environment, then prints what came back, so tests can watch every mode in a fresh process.
//
// usage: safe_assert_probe assert | boost | unexpected | close | close-unchecked | fclose |
//                          debugger
#include <boost/assert.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/skrivo/skrivo.h"
#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/foundation/system/safe_close.h"

namespace {

size_t CountReportTraces() {
  size_t count = 0;
  for (const auto& record : skrivo::TakeTraceRecords()) {
    if (record.level == 5 && record.number == 27) ++count;
  }
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  if (std::strcmp(argv[1], "assert") == 0) {
    const int32_t result = SafeAssertFailed("x == y", "probe.cpp", 12);
    std::printf("returned %d traces %zu\n", result, CountReportTraces());
  } else if (std::strcmp(argv[1], "boost") == 0) {
    const int zero = std::atoi("0");
    BOOST_ASSERT(zero == 1);
    std::printf("went on\n");
  } else if (std::strcmp(argv[1], "unexpected") == 0) {
    const int32_t result = ReportUnexpectedError(ENOENT, "probe.cpp", 9, "open");
    std::printf("returned %d traces %zu\n", result, CountReportTraces());
  } else if (std::strcmp(argv[1], "close") == 0) {
    const int result = SafeClose(-1);
    std::printf("close %d errno %d\n", result, errno);
  } else if (std::strcmp(argv[1], "close-unchecked") == 0) {
    DisableSafeCloseChecks();
    const int result = SafeClose(-1);
    std::printf("close %d errno %d\n", result, errno);
  } else if (std::strcmp(argv[1], "fclose") == 0) {
    // Writing to /dev/full fails when the buffer is flushed by fclose.
    FILE* full = std::fopen("/dev/full", "we");
    if (full == nullptr) return 3;
    std::fputs("data", full);
    const int result = SafeFclose(full);
    std::printf("fclose %d\n", result);
  } else if (std::strcmp(argv[1], "debugger") == 0) {
    std::printf("attached %d\n", IsDebuggerAttached() ? 1 : 0);
  } else {
    return 2;
  }
  return 0;
}
