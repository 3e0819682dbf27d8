#include "plugin/streams/crypt/stream_wrapping.h"

#include "plugin/file/file_error_codes.h"
#include "plugin/file/file_errors.h"
#include "plugin/streams/crypt/crypt_requests.h"
#include "plugin/streams/crypt/file_encryptor.h"
#include "plugin/streams/stream_errors.h"

namespace Crypto {

namespace {

constexpr uint64_t kWrappingSite = 0x63D0A8F51C2E7B40;

}  // namespace

std::shared_ptr<o_file> WrapForEncrypting(const std::shared_ptr<o_file>& target, const DataKey& key,
                                          uint32_t& added, uint32_t& alignment) {
  added = 0;
  alignment = 1;
  // Never go on without a key: the data would reach the target in clear.
  if (key.empty()) {
    RaiseError(TARVO_ERROR_SITE(kWrappingSite), kStreamFileError,
               MakeFileError(TARVO_ERROR_SITE(kWrappingSite), kFileInvalidUsage));
  }
  std::unique_ptr<o_file> encryptor;
  if (Common::Error error = WrapForEncryption(target.get(), key, encryptor); error.HasError())
    RaiseError(TARVO_ERROR_SITE(kWrappingSite), kStreamFileError, error);
  if (!encryptor) return target;
  RaiseFileError(TARVO_ERROR_SITE(kWrappingSite), *encryptor, kStreamFileError);
  PadRequest request;
  encryptor->IOCTL(&request);
  if (encryptor->HasError()) {
    Common::Error error = TakeFileObjectError(*encryptor);
    if (error.GetCode() != kFileNotSupported)
      RaiseError(TARVO_ERROR_SITE(kWrappingSite), kStreamFileError, error);
  }
  added = static_cast<uint32_t>(request.added);
  alignment = request.block_size;
  return std::shared_ptr<o_file>(std::move(encryptor));
}

}  // namespace Crypto
