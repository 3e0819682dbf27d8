#include "plugin/foundation/system/resource_callback_registry.h"

#include <gtest/gtest.h>

namespace {

int calls = 0;
void Count() { ++calls; }
void AddAgainFromInside() {
  ++calls;
  AddRegistryCallback(&AddAgainFromInside);  // already present: ignored, no deadlock
}

TEST(ResourceCallbackRegistry, NewCallbackRunsOnceAtOnce) {
  calls = 0;
  AddRegistryCallback(&Count);
  EXPECT_EQ(calls, 1);
  AddRegistryCallback(&Count);
  EXPECT_EQ(calls, 1);
  RemoveRegistryCallback(&Count);
  AddRegistryCallback(&Count);
  EXPECT_EQ(calls, 2);
  RemoveRegistryCallback(&Count);
}

TEST(ResourceCallbackRegistry, CallbackMayRegisterItselfAgain) {
  calls = 0;
  AddRegistryCallback(&AddAgainFromInside);
  EXPECT_EQ(calls, 1);
  RemoveRegistryCallback(&AddAgainFromInside);
}

}  // namespace
