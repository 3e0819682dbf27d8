/*
 * Checks the fake context through its interface: what it shares between calls, what it makes anew
 * and which fixed answers it gives. Each test makes its own context, so a cancellation in one
 * cannot reach another.
 */
#include "plugin/addon/execution_context.h"

#include <gtest/gtest.h>

#include "plugin/foundation/errors/error.h"

namespace AppBackup {
namespace {

TEST(FakeExecutionContext, CancellerIsSharedAndNeverCancelledByTheContext) {
  const auto context = CreateFakeExecutionContext();
  const auto first = context->GetCanceller();
  const auto second = context->GetCanceller();
  EXPECT_EQ(first, second);
  EXPECT_FALSE(second->IsCancelled());
  first->Cancel();
  EXPECT_TRUE(second->IsCancelled());
}

TEST(FakeExecutionContext, ProgressSinksAcceptReportsAndGoNowhere) {
  const auto context = CreateFakeExecutionContext();
  const auto first = context->GetProgress();
  const auto second = context->GetProgress();
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first, second);
  const auto unit = first->AddSubunit(1.0, u"step");
  unit->SetCurrent(0.5);
  unit->Finalize(Common::Error());
  // The 0.5 went to a subunit of the other root, so this one still reads zero.
  EXPECT_EQ(second->GetCurrent(), 0.0);
  EXPECT_EQ(context->GetDataTransferProgress(), context->GetDataTransferProgress());
  context->GetDataTransferProgress()->OnBytesTransferred(10);
}

TEST(FakeExecutionContext, FixedAnswers) {
  const auto context = CreateFakeExecutionContext();
  // Starting from 7 and a filled map shows that both are overwritten, not merely left alone.
  uint32_t value = 7;
  std::map<std::u16string, std::u16string> parameters = {{u"a", u"b"}};
  context->GetParameters(3, value, parameters);
  EXPECT_EQ(value, 1u);
  EXPECT_TRUE(parameters.empty());
  EXPECT_NE(context->GetEventHandler(), nullptr);
  EXPECT_NE(context->GetProgressCallback(), nullptr);
  const ExecutionStatus status = context->GetStatus();
  EXPECT_TRUE(status.ok);
  EXPECT_EQ(status.value, 0u);
  EXPECT_EQ(context->GetHandle(), 0u);
  try {
    context->GetServices();
    // Reached only when nothing was thrown; without it a plain return would pass the test.
    ADD_FAILURE() << "GetServices returned";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), kOperationNotSupportedErrorCode);
    EXPECT_EQ(error.GetText(), u"The operation is not supported.");
  }
}

}  // namespace
}  // namespace AppBackup
