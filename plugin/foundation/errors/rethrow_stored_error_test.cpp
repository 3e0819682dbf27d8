/*
 * Checks that a rethrown error carries the very record and cause of the stored one; comparing
 * addresses makes the test fail if the chain were duplicated.
 */
#include "plugin/foundation/errors/rethrow_stored_error.h"

#include <gtest/gtest.h>

#include "plugin/foundation/errors/error.h"

namespace {

TEST(RethrowStoredError, RaisesTheSameChain) {
  Common::Error stored = InitError(Common::LineTag{1, "f", "g", 1}, 0x15d0134);
  SetErrorCause(stored, InitError(Common::LineTag{}, 3));
  try {
    RethrowStoredError(stored);
    FAIL() << "nothing thrown";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetRecord(), stored.GetRecord());
    EXPECT_EQ(error.GetRecord()->cause, stored.GetRecord()->cause);
  }
}

}  // namespace
