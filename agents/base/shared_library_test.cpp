/*
 * Opens the real C library to check a lookup that works and one that fails, then a library that
 * cannot be loaded.
 */
#include "agents/base/shared_library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

namespace agent::base {
namespace {

TEST(SharedLibrary, FindsAFunctionAndSaysWhatIsMissing) {
  auto libc = SharedLibrary::Open("libc.so.6", "C library");
  ASSERT_TRUE(libc) << libc.error().Message();
  decltype(&::strlen) length = nullptr;
  // An empty Error tests false, so this asserts success.
  ASSERT_FALSE(libc->Find("strlen", length));
  EXPECT_EQ(length("four"), 4u);

  decltype(&::strlen) missing = nullptr;
  const Error err = libc->Find("tarvo_no_such_function", missing);
  EXPECT_EQ(err.Message(), "cannot load the C library: libc.so.6 has no tarvo_no_such_function");
  // Find returns before it assigns, so a failed lookup leaves the caller's pointer as it was.
  EXPECT_EQ(missing, nullptr);

  const auto absent = SharedLibrary::Open("libtarvo-no-such-library.so.9", "test library");
  ASSERT_FALSE(absent);
  EXPECT_THAT(absent.error().Message(),
              ::testing::StartsWith("cannot load the test library: libtarvo-no-such-library.so.9"));
}

}  // namespace
}  // namespace agent::base
