/*
 * Gives archive sessions a self-contained execution context whose answers are constants or inert
 * objects. The canceller and the transfer progress are made once, with the context, and shared by
 * its callers, while each request for the root progress makes another observer. Asking for
 * services is the one call that fails.
 */
#include "plugin/addon/execution_context.h"

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"

namespace AppBackup {
namespace {

constexpr uint64_t kExecutionContextFakeSite = 0x2E97B4C1D06A5F83;

class FakeExecutionContext : public GenericExecutionContext {
 public:
  FakeExecutionContext()
      : canceller_(CreateStandardCanceller()),
        data_transfer_progress_(CreateNullDataTransferProgress()) {}

  std::shared_ptr<ProgressCompositeUnit> GetProgress() override {
    return CreateNullRootProgressObserver();
  }
  std::shared_ptr<DataTransferProgress> GetDataTransferProgress() override {
    return data_transfer_progress_;
  }
  std::shared_ptr<Canceller> GetCanceller() override { return canceller_; }
  void GetParameters(uint32_t, uint32_t& value,
                     std::map<std::u16string, std::u16string>& parameters) override {
    // Both outputs are overwritten, so entries the caller left in the map do not survive.
    value = 1;
    parameters.clear();
  }
  // The pointer leads into this object: it is valid only while the context lives, and the caller
  // must not delete it.
  Kelv::EventHandler* GetEventHandler() override { return &event_handler_; }
  Prax::Backup::ProgressCallback* GetProgressCallback() override { return &progress_callback_; }
  void* GetServices() override {
    throw InitErrorWithMessage(
        TARVO_ERROR_SITE_AT(kExecutionContextFakeSite, "GetServices", __LINE__),
        kOperationNotSupportedErrorCode, GetMessageText(kMsgOperationNotSupported));
  }
  ExecutionStatus GetStatus() override { return {true, 0}; }
  uint32_t GetHandle() override { return 0; }

 private:
  std::shared_ptr<Canceller> canceller_;
  std::shared_ptr<DataTransferProgress> data_transfer_progress_;
  Kelv::EventHandlerDummy event_handler_;
  Prax::Backup::DummyProgressCallback progress_callback_;
};

}  // namespace

std::shared_ptr<GenericExecutionContext> CreateFakeExecutionContext() {
  return std::make_shared<FakeExecutionContext>();
}

}  // namespace AppBackup
