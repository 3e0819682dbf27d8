#include "plugin/foundation/system/resource_callback_registry.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

int calls = 0;
void Count() { ++calls; }
void AddAgainFromInside() {
  ++calls;
  AddRegistryCallback(&AddAgainFromInside);  // already present: ignored, no deadlock
}

void Inner() {}
void InnerOfInner() {}
void Middle() { AddRegistryCallback(&InnerOfInner); }
void Outer() {
  AddRegistryCallback(&Inner);
  AddRegistryCallback(&Middle);
}
void Throwing() { throw std::runtime_error("loader failed"); }

// The registry's entries after the `before` ones that other code registered.
std::vector<RegistryCallback> Added(size_t before) {
  const std::vector<RegistryCallback> all = ListRegistryCallbacks();
  return std::vector<RegistryCallback>(all.begin() + static_cast<std::ptrdiff_t>(before),
                                       all.end());
}

void RemoveAll(std::initializer_list<RegistryCallback> callbacks) {
  for (const RegistryCallback callback : callbacks) RemoveRegistryCallback(callback);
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

TEST(ResourceCallbackRegistry, CallbacksAddedByARunningCallbackStayBehindIt) {
  const size_t before = ListRegistryCallbacks().size();
  AddRegistryCallback(&Count);
  AddRegistryCallback(&Outer);
  // Outer runs with one callback active: Inner and Middle go before it; Middle's own addition
  // runs two deep and goes before both Middle and Outer.
  EXPECT_EQ(Added(before),
            (std::vector<RegistryCallback>{&Count, &Inner, &InnerOfInner, &Middle, &Outer}));
  RemoveAll({&Count, &Outer, &Inner, &Middle, &InnerOfInner});
  EXPECT_EQ(ListRegistryCallbacks().size(), before);
}

TEST(ResourceCallbackRegistry, ThrowingCallbackLeavesTheNestingAsItWas) {
  const size_t before = ListRegistryCallbacks().size();
  EXPECT_THROW(AddRegistryCallback(&Throwing), std::runtime_error);
  // Had the count stayed raised, Middle would go before Throwing.
  AddRegistryCallback(&Middle);
  EXPECT_EQ(Added(before), (std::vector<RegistryCallback>{&Throwing, &InnerOfInner, &Middle}));
  RemoveAll({&Throwing, &Middle, &InnerOfInner});
}

}  // namespace
