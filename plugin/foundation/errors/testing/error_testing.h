// Helpers of the plug-in's tests for thrown errors and error chains. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/hostcommon/error.h"

namespace error_testing {

// The error `call` throws; the empty error when it returns.
inline Common::Error Thrown(const std::function<void()>& call) {
  try {
    call();
  } catch (const Common::Error& error) {
    return error;
  }
  return Common::Error();
}

// The error `call` throws; returning instead fails the test.
inline Common::Error ExpectThrown(const std::function<void()>& call) {
  try {
    call();
  } catch (const Common::Error& error) {
    return error;
  }
  ADD_FAILURE() << "nothing thrown";
  return Common::Error();
}

// The code of the error `call` throws; 0 when it returns.
inline uint32_t ThrownCode(const std::function<void()>& call) { return Thrown(call).GetCode(); }

// The codes of an error chain, first record first.
inline std::vector<uint32_t> ChainCodes(const Common::Error& error) {
  std::vector<uint32_t> codes;
  for (const ErrorRecord* r = error.GetRecord(); r != nullptr; r = r->cause)
    codes.push_back(r->code);
  return codes;
}

// A wide parameter of the error's first record; "<none>" when it has none.
inline std::u16string WideParameter(const Common::Error& error, const char* name) {
  const ErrorRecord* record = error.GetRecord();
  const char16_t* value = record->operations->GetWideParameter(record, name);
  return value == nullptr ? u"<none>" : value;
}

}  // namespace error_testing
