/*
 * Forwards a seekable stream's writes to one blob of a shared session, adding only a position and
 * a single end. Each data call first passes CheckActive, then goes straight to the session. Both
 * endings, Close and destruction, meet in Finalize, which closes the blob with the matching commit
 * flag.
 */
#include "plugin/client/client_blob_output_stream.h"

#include <utility>

#include "plugin/file/model/transactable.h"
#include "plugin/foundation/errors/error.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0x8C41E07B2D9A6F35;

class ClientBlobOutputStream final : public virtual RandomAccessOutputStream, public Transactable {
 public:
  ClientBlobOutputStream(std::shared_ptr<ClientWriteSession> session, std::uint64_t blob)
      : session_(std::move(session)), blob_(blob) {}
  // Called here and not left to a base destructor, because the Finalize override and session_ are
  // gone once this destructor has finished.
  ~ClientBlobOutputStream() override { RollbackIfActive(kTransactableRollbackTraceLevel); }

  void Write(std::unique_ptr<Buffer> data) override {
    CheckActive(TARVO_ERROR_SITE(kSiteConstant));
    // Measured before the move takes the buffer away; a null buffer counts as 0 bytes and is still
    // sent.
    const std::uint64_t length = data == nullptr ? 0 : data->GetDataSize();
    session_->AppendBlob(blob_, position_, std::move(data), true);
    position_ += length;
  }
  void Close() override { Commit(); }
  void PWrite(std::uint64_t position, std::unique_ptr<Buffer> data) override {
    CheckActive(TARVO_ERROR_SITE(kSiteConstant));
    session_->AppendBlob(blob_, position, std::move(data), false);
  }
  // Leaves position_ alone: after Truncate(0) at position 105 the next Write still goes to 105.
  void Truncate(std::uint64_t size) override {
    CheckActive(TARVO_ERROR_SITE(kSiteConstant));
    session_->TruncateBlob(blob_, size);
  }
  std::uint64_t GetPosition() override { return position_; }
  void SetPosition(std::uint64_t position) override { position_ = position; }

 protected:
  void Finalize(bool commit) override { session_->CloseBlob(blob_, commit); }

 private:
  const std::shared_ptr<ClientWriteSession> session_;
  const std::uint64_t blob_;
  std::uint64_t position_ = 0;  // where the next sequential write goes
};

}  // namespace

std::unique_ptr<RandomAccessOutputStream> CreateClientBlobOutputStream(
    std::shared_ptr<ClientWriteSession> session, std::uint64_t blob) {
  return std::make_unique<ClientBlobOutputStream>(std::move(session), blob);
}

}  // namespace AppBackup
