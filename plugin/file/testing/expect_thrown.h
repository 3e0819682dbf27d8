// The error a call is expected to throw, for tests: returning instead fails the test.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "platform/hostcommon/error.h"

namespace file_testing {

inline Common::Error ExpectThrown(const std::function<void()>& call) {
  try {
    call();
  } catch (const Common::Error& error) {
    return error;
  }
  ADD_FAILURE() << "nothing thrown";
  return Common::Error();
}

}  // namespace file_testing
