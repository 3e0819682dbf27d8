/*
 * Builds blob readers and writers as chains of adapters: a stream is turned into a file, an AES or
 * decompressing file is laid over it, and the result is turned back into a stream. On the way out,
 * the reader decorators fetch the stored stream from the wrapped reader, decode it through the
 * free functions below and hand it on behind a forward-only stub. On the way in, a streamed blob
 * runs through an encrypting stream, while a whole blob is encrypted in memory by `EncryptBuffer`.
 * Both write paths start their encrypting file through one helper, which checks it before any data
 * is written.
 */
#include "plugin/bridge/blob_crypt_decorators.h"

#include <utility>
#include <vector>

#include "plugin/bridge/internal/blob_transforming_writer.h"
#include "plugin/bridge/internal/file_helpers.h"
#include "plugin/file/model/file_object.h"
#include "plugin/file/operations/checked_operations.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/items/item_delegates.h"
#include "plugin/streams/crypt/aes_blob_files.h"
#include "plugin/streams/decompressing_ifile.h"
#include "plugin/streams/file_over_stream.h"
#include "plugin/streams/random_access_stubs.h"
#include "plugin/streams/stream_over_file.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0x95A03E7C1B6D48F2;
// The decompressing reader's settings: raw deflate, with the checksum trailer verified.
constexpr std::uint32_t kRawDeflateWindow = 0;
constexpr bool kVerifyChecksum = true;

std::unique_ptr<o_file> OpenEncryptingFile(const Common::LineTag& site,
                                           std::shared_ptr<o_file> target,
                                           const Crypto::DataKey& key) {
  std::unique_ptr<o_file> file = Crypto::CreateAESEncryptingOFile(std::move(target), key);
  // Checked here rather than at the first write, so that a key the AES file refuses is reported at
  // the caller's `site`.
  Detail::CheckNewFile(site, *file);
  return file;
}

// A forward-only random-access face over a decoded stream.
std::unique_ptr<InputStream> ForwardOnly(std::unique_ptr<InputStream> stream) {
  return std::make_unique<RandomAccessInputStreamStub>(
      PointerVariant<InputStream>::Owned(std::move(stream)));
}

class DecompressingDataReader final : public DataReaderDelegate {
 public:
  explicit DecompressingDataReader(std::shared_ptr<DataReader> source)
      : DataReaderDelegate(PointerVariant<DataReader>::Shared(std::move(source))) {}

  std::unique_ptr<InputStream> ReadBlob(std::uint8_t tag) const override {
    // The qualified name reaches the wrapped reader; a plain `ReadBlob(tag)` would call this
    // override again without end. The result becomes shared because the file adapter beneath the
    // decoder takes a shared stream.
    std::shared_ptr<InputStream> stored = DataReaderDelegate::ReadBlob(tag);
    return ForwardOnly(DecorateInputStreamWithDecompression(std::move(stored)));
  }
};

class DecryptingDataReader final : public DataReaderDelegate {
 public:
  DecryptingDataReader(std::shared_ptr<DataReader> source, Crypto::DataKey key)
      : DataReaderDelegate(PointerVariant<DataReader>::Shared(std::move(source))),
        key_(std::move(key)) {}

  std::unique_ptr<InputStream> ReadBlob(std::uint8_t tag) const override {
    std::shared_ptr<InputStream> stored = DataReaderDelegate::ReadBlob(tag);
    return ForwardOnly(DecorateInputStreamWithDecryption(std::move(stored), key_));
  }

 private:
  // Const, so blobs opened at different times from one reader are decoded with the same key.
  const Crypto::DataKey key_;
};

class EncryptingItemWriter final : public Detail::BlobTransformingItemWriter {
 public:
  EncryptingItemWriter(PointerVariant<ItemWriter> target, Crypto::DataKey key)
      : BlobTransformingItemWriter(std::move(target)), key_(std::move(key)) {}

  // The target creates its blob first, from the unchanged record, and only then does the
  // encrypting file start. A refused key therefore raises after the target has already seen the
  // `CreateBlob` call.
  std::unique_ptr<OutputStream> CreateBlob(const BlobRecord& blob) override {
    std::unique_ptr<OutputStream> encrypting =
        DecorateOutputStreamWithEncryption(Wrapped().CreateBlob(blob), key_);
    return std::make_unique<RandomAccessOutputStreamStub>(
        PointerVariant<OutputStream>::Owned(std::move(encrypting)));
  }

 protected:
  // Serves blobs that arrive whole. The tag is ignored because the choice to encrypt does not
  // depend on it.
  std::unique_ptr<Buffer> TransformBlob(const Buffer* data, std::uint8_t) override {
    return EncryptBuffer(data, key_);
  }
  // A child returned unwrapped would store its blobs unencrypted, so it gets a decorator of its
  // own that owns it and copies the key; grandchildren are wrapped in the same way.
  std::unique_ptr<ItemWriter> WrapChild(std::unique_ptr<ItemWriter> child) override {
    return std::make_unique<EncryptingItemWriter>(
        PointerVariant<ItemWriter>::Owned(std::move(child)), key_);
  }

 private:
  const Crypto::DataKey key_;
};

}  // namespace

// Decorators nest by passing one as the `source` of the next. For data compressed first and
// encrypted second, the decrypting reader must be the inner one, since the compressed bytes only
// appear after decryption.
std::unique_ptr<DataReader> CreateDecompressingDataReader(std::shared_ptr<DataReader> source) {
  return std::make_unique<DecompressingDataReader>(std::move(source));
}

std::unique_ptr<DataReader> CreateDecryptingDataReader(std::shared_ptr<DataReader> source,
                                                       const Crypto::DataKey& key) {
  return std::make_unique<DecryptingDataReader>(std::move(source), key);
}

std::unique_ptr<ItemWriter> CreateEncryptingItemWriter(std::shared_ptr<ItemWriter> target,
                                                       const Crypto::DataKey& key) {
  return std::make_unique<EncryptingItemWriter>(
      PointerVariant<ItemWriter>::Shared(std::move(target)), key);
}

std::unique_ptr<Buffer> EncryptBuffer(const Buffer* input, const Crypto::DataKey& key) {
  // Shared, because the encrypting file writes into the sink while this function still needs it
  // after that file is gone.
  auto sink = std::make_shared<OFileOverBlob>();
  std::unique_ptr<o_file> file =
      OpenEncryptingFile(TARVO_ERROR_SITE_AT(kSiteConstant, "EncryptBuffer", __LINE__), sink, key);
  Detail::WriteWholeBuffer(TARVO_ERROR_SITE_AT(kSiteConstant, "EncryptBuffer", __LINE__), *file,
                           input);
  // The flush completes the data with its padding.
  CheckedFlush(TARVO_ERROR_SITE_AT(kSiteConstant, "EncryptBuffer", __LINE__), *file);
  // The file goes before the result is taken, so it can add nothing to the sink once the blob is
  // read from it.
  file.reset();
  return CreateBufferOverBlob(sink->GetBlob());
}

std::unique_ptr<OutputStream> DecorateOutputStreamWithEncryption(
    std::unique_ptr<OutputStream> target, const Crypto::DataKey& key) {
  // Two holders need the target: the file adapter that writes the encrypted bytes, and the
  // returned stream, which closes the target once the encrypting file has written its last block.
  std::shared_ptr<OutputStream> shared_target = std::move(target);
  std::shared_ptr<o_file> target_file =
      CreateOFileOverOutputStream(PointerVariant<OutputStream>::Shared(shared_target));
  std::unique_ptr<o_file> encrypting = OpenEncryptingFile(
      TARVO_ERROR_SITE_AT(kSiteConstant, "DecorateOutputStreamWithEncryption", __LINE__),
      std::move(target_file), key);
  return CreateOutputStreamWithOriginClosing(PointerVariant<o_file>::Owned(std::move(encrypting)),
                                             PointerVariant<OutputStream>::Shared(shared_target));
}

// Each layer holds the one beneath it, so the returned stream keeps the whole chain alive. The
// forward-only stub is not added here; the reader decorators put it on.
std::unique_ptr<InputStream> DecorateInputStreamWithDecryption(std::shared_ptr<InputStream> source,
                                                               const Crypto::DataKey& key) {
  std::shared_ptr<i_file> encrypted =
      CreateIFileOverInputStream(PointerVariant<InputStream>::Shared(std::move(source)));
  return CreateInputStreamOverIFile(
      PointerVariant<i_file>::Owned(Crypto::CreateAESDecryptingIFile(std::move(encrypted), key)));
}

std::unique_ptr<InputStream> DecorateInputStreamWithDecompression(
    std::shared_ptr<InputStream> source) {
  std::shared_ptr<i_file> compressed =
      CreateIFileOverInputStream(PointerVariant<InputStream>::Shared(std::move(source)));
  return CreateInputStreamOverIFile(
      PointerVariant<i_file>::Owned(Backup::Streams::Compression::OpenDecompressingIFile(
          std::move(compressed), kRawDeflateWindow, kVerifyChecksum)));
}

}  // namespace AppBackup
