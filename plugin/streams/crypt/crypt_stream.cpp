/*
 * Opens an encrypted stream over a container in write, read-write or read-only mode. The writing
 * factories first refuse settings that would leave data unencrypted, and those that read settle
 * where the chain ends. Only then is the stream built, and its version reported if asked for.
 */
#include "plugin/streams/crypt/crypt_stream.h"

#include <utility>

#include "plugin/file/model/file_errors.h"
#include "plugin/streams/crypt/rio_stream.h"
#include "plugin/streams/stream_errors.h"

namespace Backup::Streams::Crypto {

namespace {

constexpr uint64_t kCryptStreamSite = 0x48E1B7306CF25A90;

// An empty password or a password key would write the data in clear under the name of
// encryption.
void RefuseClearWriting(const Common::LineTag& site, const std::u16string& password,
                        int32_t algorithm) {
  if (password.empty() || algorithm == 0) throw MakeFileError(site, kFileInvalidUsage);
}

// `end`, or the container's size when it is negative.
uint64_t ContainerEnd(const Common::LineTag& site, ri_file& container, int64_t end) {
  // An `end` of 0 is kept as given and does not mean the container's size.
  if (end >= 0) return static_cast<uint64_t>(end);
  const uint64_t size = container.GetSize();
  // `GetSize` reports failure through the container's error state, so the size must not be used
  // before this check, which throws with that error as cause.
  RaiseFileError(site, container, kStreamFileError);
  return size;
}

}  // namespace

std::unique_ptr<o_file> CreateEncryptingRIOFile(std::shared_ptr<o_file> target,
                                                const std::u16string& password, int32_t algorithm) {
  RefuseClearWriting(TARVO_ERROR_SITE(kCryptStreamSite), password, algorithm);
  return std::make_unique<RIOStream>(WritingMode{}, std::move(target), password, algorithm, 0);
}

std::unique_ptr<rio_file> CreateCryptingRIOFile(std::shared_ptr<rio_file> container,
                                                const std::u16string& password, int32_t algorithm,
                                                int64_t end, uint32_t* version) {
  RefuseClearWriting(TARVO_ERROR_SITE(kCryptStreamSite), password, algorithm);
  // This must come before the container is moved into the stream, as the pointer is empty
  // afterwards.
  const uint64_t container_end = ContainerEnd(TARVO_ERROR_SITE(kCryptStreamSite), *container, end);
  auto stream = std::make_unique<RIOStream>(ReadWriteMode{}, std::move(container), password,
                                            algorithm, container_end);
  // Reached only when the stream has opened; if opening throws, the caller's `version` keeps its
  // old value.
  if (version != nullptr) *version = stream->GetStreamVersion();
  return stream;
}

std::unique_ptr<ri_file> CreateDecryptingRIFile(std::shared_ptr<ri_file> container,
                                                const std::u16string& password,
                                                const std::vector<uint8_t>* information,
                                                int64_t end, uint32_t* version) {
  const uint64_t container_end = ContainerEnd(TARVO_ERROR_SITE(kCryptStreamSite), *container, end);
  // There is no check for clear writing here, so old unencrypted blocks still open. Null
  // information becomes an empty vector, so passing an empty one has the same effect.
  auto stream = std::make_unique<RIOStream>(
      ReadOnlyMode{}, std::move(container), password,
      information != nullptr ? *information : std::vector<uint8_t>(), container_end);
  if (version != nullptr) *version = stream->GetStreamVersion();
  return stream;
}

}  // namespace Backup::Streams::Crypto
