/*
 * Puts encryption between callers and a wrapped place. An open checks the password, tells the
 * place below how to read the stored file in plain text, opens the stored file there and returns a
 * crypt stream over it. The encrypting place inherits the reading path and adds the two writing
 * opens, of which OpenForWrite checks the password only after its target is open.
 */
#include "plugin/places/encrypting_archive_place.h"

#include "plugin/file/wrappers/combined_rio_file.h"
#include "plugin/file/wrappers/rio_file_stub.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/streams/crypt/crypt_stream.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0xC47B2E90A15D3F68;

namespace crypto = Backup::Streams::Crypto;

class DecryptingArchivePlace : public ArchivePlaceDelegate {
 public:
  DecryptingArchivePlace(std::shared_ptr<ArchivePlace> place, const std::u16string& password)
      : ArchivePlaceDelegate(std::move(place)), password_(password) {}

  std::unique_ptr<ri_file> OpenForRead(const std::u16string& name, std::uint32_t flags) final {
    // Comes first so that an empty password throws before the wrapped place is touched.
    const std::u16string password = GetPassword();
    // Registered ahead of the open, so the place below already has the reader while it opens the
    // file.
    HandDownDecryption(name, password);
    std::shared_ptr<ri_file> container = Target().OpenForRead(name, flags);
    return crypto::CreateDecryptingRIFile(std::move(container), password);
  }

 protected:
  // The place below checks what it keeps (a database is judged sound before it is trusted) in its
  // plain text, never in the cipher text it stores.
  void HandDownDecryption(const std::u16string& name, const std::u16string& password) {
    // The password is captured by value, so the function stays usable after this open has returned
    // and its local password is gone.
    Target().SetStoredContentReader(name, [password](std::shared_ptr<ri_file> stored) {
      return crypto::CreateDecryptingRIFile(std::move(stored), password);
    });
  }

  std::u16string GetPassword() const {
    if (password_.empty()) {
      throw InitErrorWithMessage(TARVO_ERROR_SITE_AT(kSiteConstant, "GetPassword", 39),
                                 kPasswordRequiredErrorCode,
                                 GetMessageText(kMsgProtectedArchivePasswordRequired));
    }
    return password_;
  }

  bool password_empty() const { return password_.empty(); }

 private:
  const std::u16string password_;
};

class EncryptingArchivePlace final : public DecryptingArchivePlace {
 public:
  EncryptingArchivePlace(std::shared_ptr<ArchivePlace> place, const std::u16string& password,
                         std::int32_t encryption)
      : DecryptingArchivePlace(std::move(place), password), encryption_(encryption) {}

  // Reading a file opened for writing gives no data: the stub answers the reads.
  std::unique_ptr<rio_file> OpenForWrite(const std::u16string& name, std::uint32_t flags) override {
    // GetPassword throws on an empty password, so the call is skipped then and the refusal is left
    // to the check after the target is opened.
    if (!password_empty()) HandDownDecryption(name, GetPassword());
    std::shared_ptr<rio_file> target = Target().OpenForWrite(name, flags);
    // If this throws, the local target lets go of the opened file as the stack unwinds.
    const std::u16string password = GetPassword();
    // Held only as an o_file, since nothing reads through it: the combined file pairs it with the
    // stub.
    std::shared_ptr<o_file> encrypting =
        crypto::CreateEncryptingRIOFile(std::move(target), password, encryption_);
    return CreateCombinedRioFile(CreateRioFileStub(true), std::move(encrypting));
  }

  std::unique_ptr<rio_file> OpenForReadWrite(const std::u16string& name,
                                             std::uint32_t flags) override {
    const std::u16string password = GetPassword();
    HandDownDecryption(name, password);
    std::shared_ptr<rio_file> container = Target().OpenForReadWrite(name, flags);
    // One stream serves both directions here, so stored content can be read back and extended
    // under the same password.
    return crypto::CreateCryptingRIOFile(std::move(container), password, encryption_);
  }

 private:
  const std::int32_t encryption_;
};

}  // namespace

std::unique_ptr<ArchivePlace> CreateDecryptingArchivePlace(std::shared_ptr<ArchivePlace>& place,
                                                           const std::u16string& password) {
  return std::make_unique<DecryptingArchivePlace>(std::move(place), password);
}

std::unique_ptr<ArchivePlace> CreateEncryptingArchivePlace(std::shared_ptr<ArchivePlace>& place,
                                                           const std::u16string& password,
                                                           std::int32_t encryption) {
  return std::make_unique<EncryptingArchivePlace>(std::move(place), password, encryption);
}

}  // namespace AppBackup
