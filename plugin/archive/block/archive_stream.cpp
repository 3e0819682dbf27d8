/*
 * Hands out an archive file so that its users work on plain data whether or not it is encrypted.
 * Construction looks for the information block at offset 0 through the raw file; a non-empty
 * `information_` then marks the stream as encrypted. The first getter that hands out an encrypted
 * file replaces it with the wrapper made from `key_state_`, so the key has to be set before that
 * call, by `SetRecoveredKey` on an opened file or `SetEncryption` on a new one. If wrapping fails
 * the file is dropped, and later calls answer null.
 */
#include "plugin/archive/block/archive_stream.h"

#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/block/block_format.h"
#include "plugin/file/model/file_error_codes.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/system/little_endian.h"
#include "plugin/streams/crypt/key_recovery.h"

namespace ArchiveApi {
namespace {

constexpr uint64_t kSiteConstant = 0x1E7A94C3B6052DF8;

// Holds a read-only or a read-write file; the factories below pass exactly one of them, and
// `GetInputFile` falls back to the read-write one.
class StreamImpl : public virtual Stream {
 public:
  StreamImpl(std::unique_ptr<ri_file> read_file, std::unique_ptr<rio_file> read_write_file,
             std::shared_ptr<ArchiveFileCrypto> crypto, bool new_stream)
      : read_write_file_(std::move(read_write_file)),
        read_file_(std::move(read_file)),
        new_stream_(new_stream),
        crypto_(std::move(crypto)) {
    // Runs while `information_` is empty, so the getter it uses hands out the raw file without
    // touching `crypto_`; a throw here means no stream is made.
    ReadEncryptionInformation();
  }

  bool IsEncrypted() const override { return !information_.empty(); }

  Common::Error GetKeyInformation(Crypto::EncryptionParameters& information) const override {
    if (!IsEncrypted()) return MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
    information = information_;
    return {};
  }

  Common::Error SetRecoveredKey(const Crypto::DataKey& key) override {
    if (key.empty() || !IsEncrypted()) {
      return MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
    }
    // Checked before it is stored, so a refused key leaves `key_state_` as it was.
    Common::Error error = Crypto::ValidateRecoveredKey(information_, key);
    if (error.HasError()) return error;
    key_state_.key = key;
    return {};
  }

  void SetCompressionLevel(uint32_t level) override { compression_level_ = level; }
  uint32_t GetCompressionLevel() override { return compression_level_; }

  rio_file* GetOutputFile(uint64_t& position) override {
    rio_file* file = GetReadWriteFile();
    // Asked of the file after any wrapping, so new data goes behind what is there; `position`
    // stays unchanged when there is no file.
    if (file != nullptr) position = file->GetSize();
    return file;
  }

  ri_file* GetInputFile() override {
    if (!read_file_) return GetReadWriteFile();
    if (!IsEncrypted() || wrapping_) return read_file_.get();
    Common::Error error =
        crypto_ ? crypto_->WrapArchiveForDecryption(read_file_, key_state_) : Failed();
    if (error.HasError()) {
      // Dropping the file keeps undecrypted bytes from being handed out by a later call, which
      // finds no file of either kind and returns null. Setting the key afterwards does not bring
      // it back.
      read_file_.reset();
      return nullptr;
    }
    wrapping_ = true;
    return read_file_.get();
  }

  rio_file* GetReadWriteFile() override {
    if (!read_write_file_) return nullptr;
    if (!IsEncrypted() || wrapping_) return read_write_file_.get();
    // A new stream's block was just written through the raw file; an opened one is skipped.
    Common::Error error = crypto_ ? crypto_->WrapForEncryptionAndDecryption(
                                        read_write_file_, key_state_, !new_stream_)
                                  : Failed();
    if (error.HasError()) {
      read_write_file_.reset();
      return nullptr;
    }
    // Stops the next call from putting a second wrapper over the first.
    wrapping_ = true;
    return read_write_file_.get();
  }

  bool IsEndOfData() override {
    // Looks at the owned file directly, since going through `GetInputFile` could trigger the
    // wrapping. The cast gives both arms a common base type.
    const file_object* file =
        read_file_ ? static_cast<const file_object*>(read_file_.get()) : read_write_file_.get();
    return file == nullptr || file->GetError().GetCode() == kFileEndReached;
  }

 protected:
  Common::Error Failed() const { return MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant)); }

  // Writes the block for `information` at the start of the still empty file.
  Common::Error WriteEncryptionInformation(const Crypto::EncryptionParameters& information) {
    // Empty information comes from settings without protectors; once the file is wrapped, the
    // block could no longer go out in clear.
    if (information.empty() || wrapping_) return Failed();
    wrapping_ = true;  // the block goes to the raw file
    uint64_t position = 0;
    // On a repeated `SetEncryption` the stream already counts as encrypted, and without the flag
    // this call would wrap the file. It gets the raw size instead, for example 104 after 100 bytes
    // of information, and the check below refuses it.
    rio_file* file = GetOutputFile(position);
    wrapping_ = false;
    if (file == nullptr || position != 0) return Failed();
    uint8_t word[4];
    PutLittleEndian(word,
                    MakeBlockHeaderWord(kEncryptionInfoType, kStoredNibble,
                                        static_cast<uint32_t>(information.size())),
                    4);
    uint32_t done = 0;
    file->Write(word, sizeof word, &done);
    if (done < sizeof word) return MakeStreamCorruptedError(TARVO_ERROR_SITE(kSiteConstant));
    file->Write(information.data(), static_cast<uint32_t>(information.size()), &done);
    if (done < information.size()) return MakeStreamCorruptedError(TARVO_ERROR_SITE(kSiteConstant));
    return {};
  }

  std::shared_ptr<ArchiveFileCrypto>& Crypto() { return crypto_; }
  // Makes the stream encrypted from here on: `IsEncrypted` turns true and the next getter wraps
  // the file with these settings.
  void Commit(EncryptionSettings settings, Crypto::EncryptionParameters information) {
    key_state_ = std::move(settings);
    information_ = std::move(information);
  }

 private:
  void ReadEncryptionInformation() {
    information_.clear();
    ri_file* file = GetInputFile();
    if (file == nullptr) throw Failed();
    const uint64_t size = file->GetSize();
    if (size == 0) return;
    if (size < 4) throw MakeSizeLessThanExpectedError(TARVO_ERROR_SITE(kSiteConstant));
    file->Seek(0);
    uint8_t word_bytes[4];
    uint32_t done = 0;
    file->Read(word_bytes, sizeof word_bytes, &done);
    if (done < sizeof word_bytes) {
      throw MakeReadError(TARVO_ERROR_SITE(kSiteConstant), file->GetError());
    }
    // An unencrypted file must reach its user at offset 0, so the four bytes probed here are given
    // back.
    file->Seek(0);
    const uint32_t word = GetLittleEndian<uint32_t>(word_bytes);
    if (GetBlockType(word) != kEncryptionInfoType) return;
    const uint32_t length = GetBlockPackedSize(word);
    // The file must hold the word and the whole body: a length of 100 needs 104 bytes.
    if (GetBlockCompression(word) != kStoredNibble || length == 0 || size < length + 4ull) {
      throw MakeSizeLessThanExpectedError(TARVO_ERROR_SITE(kSiteConstant));
    }
    Crypto::EncryptionParameters information(length, 0);
    file->Seek(4);
    file->Read(information.data(), length, &done);
    if (done < length) throw MakeReadError(TARVO_ERROR_SITE(kSiteConstant), file->GetError());
    information_ = std::move(information);
  }

  Crypto::EncryptionParameters information_;  // empty: not encrypted
  EncryptionSettings key_state_;
  std::unique_ptr<rio_file> read_write_file_;
  // Set once a file is wrapped, and while the information block is written to the raw file.
  bool wrapping_ = false;
  std::unique_ptr<ri_file> read_file_;
  uint32_t compression_level_ = 1;
  bool new_stream_;
  std::shared_ptr<ArchiveFileCrypto> crypto_;
};

// `Stream` is a virtual base on both sides, so the overrides in `StreamImpl` serve the `NewStream`
// interface too.
class NewStreamImpl : public StreamImpl, public virtual NewStream {
 public:
  NewStreamImpl(std::unique_ptr<rio_file> file, std::shared_ptr<ArchiveFileCrypto> crypto)
      : StreamImpl(nullptr, std::move(file), std::move(crypto), true) {}

  Common::Error SetEncryption(const Crypto::KeyProtectionSettings& protection) override {
    if (!Crypto()) return Failed();
    // The stream takes the new key only once its block is on disk: a refused second call must not
    // leave data encrypted under a key the file does not record.
    EncryptionSettings settings;
    Crypto::EncryptionParameters information;
    Common::Error error = Crypto()->GenerateEncryptionParameters(protection, settings, information);
    if (error.HasError()) return error;
    error = WriteEncryptionInformation(information);
    if (error.HasError()) return error;
    Commit(std::move(settings), std::move(information));
    return {};
  }
};

}  // namespace

std::unique_ptr<Stream> OpenReadStream(std::unique_ptr<ri_file> file,
                                       std::shared_ptr<ArchiveFileCrypto> crypto) {
  if (!file) throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
  return std::make_unique<StreamImpl>(std::move(file), nullptr, std::move(crypto), false);
}

std::unique_ptr<Stream> OpenUpdateStream(std::unique_ptr<rio_file> file,
                                         std::shared_ptr<ArchiveFileCrypto> crypto) {
  if (!file) throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
  return std::make_unique<StreamImpl>(nullptr, std::move(file), std::move(crypto), false);
}

std::unique_ptr<NewStream> CreateNewStream(std::unique_ptr<rio_file> file,
                                           std::shared_ptr<ArchiveFileCrypto> crypto) {
  if (!file) throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
  return std::make_unique<NewStreamImpl>(std::move(file), std::move(crypto));
}

}  // namespace ArchiveApi
