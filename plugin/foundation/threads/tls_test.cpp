/*
 * Checks with two threads that a key holds separate values and that its destructor runs at thread
 * exit.
 */
#include "plugin/foundation/threads/tls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Global because the destructor is a plain function pointer, so its lambda cannot capture a
// counter.
std::atomic<int> destroyed{0};

TEST(Tls, ValuesArePerThreadAndDestroyedAtThreadExit) {
  const std::int32_t key = Common::Tls::Allocate([](void*) { ++destroyed; });
  ASSERT_NE(key, Common::Tls::OUT_OF_INDEXES);
  EXPECT_EQ(Common::Tls::GetValue(key), nullptr);
  int mine = 1;
  ASSERT_TRUE(Common::Tls::SetValue(key, &mine));
  int theirs = 2;
  std::thread other([&] {
    EXPECT_EQ(Common::Tls::GetValue(key), nullptr);
    EXPECT_TRUE(Common::Tls::SetValue(key, &theirs));
    EXPECT_EQ(Common::Tls::GetValue(key), &theirs);
  });
  other.join();
  // Only the joined thread has ended, so `mine` is still undestroyed.
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(Common::Tls::GetValue(key), &mine);
  EXPECT_TRUE(Common::Tls::SetValue(key, nullptr));
  EXPECT_TRUE(Common::Tls::Free(key));
}

}  // namespace
