/*
 * Exercises the context accessor against a host library that can be told to fail, reading back the
 * trace records to see what was reported. The fixture drains those records before each of its
 * tests and restores the host state afterwards. A separate test checks the system information
 * calls for plausible values.
 */
#include "plugin/foundation/threads/operational_context.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/skrivo/skrivo.h"
#include "plugin/foundation/system/system_info.h"

namespace {

class OperationalContextTest : public ::testing::Test {
 protected:
  // Discards records left by earlier tests, so the exact counts below hold.
  void SetUp() override { skrivo::TakeTraceRecords(); }
  void TearDown() override {
    // Failure mode must end first, because SetContext would otherwise throw during the clean-up.
    junova::SetFailing(false);
    Core::GetOperationalContextAccessor().SetContext(nullptr);
  }
};

TEST_F(OperationalContextTest, SetContextIsPerThread) {
  junova::TestOperationalContext context({});
  Core::OperationalContextAccessorImpl& accessor = Core::GetOperationalContextAccessor();
  accessor.SetContext(&context);
  EXPECT_EQ(accessor.GetContext(), &context);
  // Starts as non-null so that the null expected below can only come from the other thread's call.
  Core::OperationalContext* seen_elsewhere = &context;
  std::thread([&] { seen_elsewhere = accessor.GetContext(); }).join();
  EXPECT_EQ(seen_elsewhere, nullptr);
}

TEST_F(OperationalContextTest, MissingContextIsTracedAndGivesNull) {
  // A separate accessor serves as well as the shared one, since the context is kept by the host
  // and not in the object.
  Core::OperationalContextAccessorImpl accessor;
  EXPECT_EQ(accessor.GetContext(), nullptr);
  const auto records = skrivo::TakeTraceRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, skrivo::TraceKind::kError);
  EXPECT_EQ(records[0].level, 1);
  EXPECT_EQ(records[0].codes, std::vector<uint32_t>{kGetContextErrorCode});
}

TEST_F(OperationalContextTest, FailingSetIsTracedAndRaised) {
  junova::SetFailing(true);
  junova::TestOperationalContext context({});
  try {
    Core::GetOperationalContextAccessor().SetContext(&context);
    FAIL() << "nothing thrown";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), kSetContextErrorCode);
    // The site id is the file's constant plus the line constant of SetContext, 58.
    EXPECT_EQ(error.GetRecord()->site_id, 0x53719EEC37E2C48Aull + 58);
  }
  const auto records = skrivo::TakeTraceRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].codes, std::vector<uint32_t>{kSetContextErrorCode});
}

TEST(SystemInfo, AvailableMemoryNeverExceedsPhysical) {
  MemoryInfo info{};
  GetMemoryInfo(info);
  EXPECT_GT(info.physical, 0u);
  EXPECT_LE(info.available, info.physical);
  EXPECT_GE(GetProcessorCount(), 1u);
}

}  // namespace
