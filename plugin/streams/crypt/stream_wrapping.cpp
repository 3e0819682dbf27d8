/*
 * Puts an encrypting layer over an output target or a decrypting one over an input source, and
 * recovers or makes the key this takes. Starting from a password, the key information is first
 * turned into a `DataKey`, and that key then selects the layer; callers that already hold a key
 * skip the derivation. The helpers hand errors back as values, while the functions outside the
 * anonymous namespace throw them. Where a key calls for no layer, the caller gets its own object
 * back.
 */
#include "plugin/streams/crypt/stream_wrapping.h"

#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/streams/crypt/crypt_requests.h"
#include "plugin/streams/crypt/file_decryptor.h"
#include "plugin/streams/crypt/file_encryptor.h"
#include "plugin/streams/crypt/key_recovery.h"
#include "plugin/streams/stream_errors.h"

namespace Crypto {

namespace {

constexpr uint64_t kWrappingSite = 0x63D0A8F51C2E7B40;

// `decryptor` over `source` for `key` (null for a password key, read as it is); the error of the
// file that would be read comes back.
Common::Error OpenDecryptor(ri_file& source, const DataKey& key,
                            std::unique_ptr<ri_file>& decryptor) {
  if (Common::Error error = WrapForDecryption(&source, key, decryptor); error.HasError())
    return error;
  ri_file& result = decryptor ? *decryptor : source;
  // A decryptor can be made and still hold an error in its slot. Taking it here turns it into a
  // returned error, so a failed layer is not handed on as a usable one.
  if (result.HasError()) {
    return MakeStreamError(TARVO_ERROR_SITE(kWrappingSite), kStreamKeyFileError,
                           TakeFileObjectError(result));
  }
  return Common::Error();
}

// The decryptor borrows the source: the result holds both, the decryptor going first.
std::shared_ptr<ri_file> HoldingSource(std::unique_ptr<ri_file> decryptor,
                                       const std::shared_ptr<ri_file>& source) {
  if (!decryptor) return source;
  // The deleter's captured copy of `source` keeps it alive. The decryptor is deleted in the
  // deleter's body, while that copy still exists, so it never outlives what it reads from.
  return std::shared_ptr<ri_file>(decryptor.release(),
                                  [source](ri_file* decrypting) { delete decrypting; });
}

// Opens a container for `WrapForDecrypting`: the recovered key puts a decryptor over the source.
class Opener final : public EncryptedObjectOpener {
 public:
  // Keeps a bare pointer and a reference, so the source and the information must both outlive the
  // opener; `WrapForDecrypting` uses it only within one call.
  Opener(ri_file* source, const EncryptionParameters& information)
      : source_(source), information_(information) {
    if (source_ == nullptr)
      SafeAssertFailed("(source && !keyHolder) || (!source && keyHolder)", __FILE__, __LINE__);
  }

  bool IsEncrypted() const override { return encrypted_; }
  Common::Error GetKeyInformation(EncryptionParameters& information) const override {
    // Empty information counts as corruption: there is nothing to recover a key from.
    if (information_.empty()) return MakeFileError(TARVO_ERROR_SITE(kWrappingSite), kFileCorrupted);
    information = information_;
    return Common::Error();
  }
  Common::Error SetRecoveredKey(const DataKey& key) override {
    if (source_ == nullptr)
      return MakeStreamError(TARVO_ERROR_SITE(kWrappingSite), kStreamNoSourceError);
    if (Common::Error error = OpenDecryptor(*source_, key, decryptor_); error.HasError())
      return error;
    encrypted_ = true;
    return Common::Error();
  }

  // The decryptor, or null when the source is read as it is.
  std::unique_ptr<ri_file> TakeDecryptor() { return std::move(decryptor_); }

 private:
  ri_file* source_;
  const EncryptionParameters& information_;
  std::unique_ptr<ri_file> decryptor_;
  bool encrypted_ = true;
};

}  // namespace

// Asks for the password only when the processor has no key from the information alone. A processor
// that has no key and wants no password ends in `kFileNotSupported`. Errors leave as they are,
// without the `kStreamFileError` that the wrapping functions put around theirs.
DataKey GetRecoveredKey(const std::u16string& password, const EncryptionParameters& information) {
  std::unique_ptr<RecoverKeyProcessor> processor;
  if (Common::Error error = CreateRecoverKeyProcessor(information, processor); error.HasError())
    ThrowError(error);
  if (!processor->IsKeyRecovered()) {
    if (!processor->NeedsPassword())
      throw MakeFileError(TARVO_ERROR_SITE(kWrappingSite), kFileNotSupported);
    if (Common::Error error = processor->SetPassword(password); error.HasError()) ThrowError(error);
    // `SetPassword` succeeding does not by itself mean that the key is there, so this is checked
    // again before the key is fetched.
    if (!processor->IsKeyRecovered())
      throw MakeFileError(TARVO_ERROR_SITE(kWrappingSite), kFileNotSupported);
  }
  DataKey key;
  if (Common::Error error = processor->GetRecoveredKey(key); error.HasError()) ThrowError(error);
  return key;
}

// The key comes from the first source that has one: a non-empty `key`, then `information` with the
// password, then a new key for `algorithm`. `key` and `information` are also outputs: a new key
// fills both, and the caller needs that information to recover the key later. The encryptor gets
// only a bare pointer to `target`, so the caller keeps the target alive while the result is in
// use.
std::shared_ptr<o_file> WrapForEncrypting(const std::shared_ptr<o_file>& target,
                                          const std::u16string& password, const int32_t* algorithm,
                                          uint64_t position, EncryptionParameters& information,
                                          uint32_t& header_length, uint32_t& block_size,
                                          DataKey& key) {
  // These values stand when no encryptor is made: no header bytes and blocks of one byte.
  header_length = 0;
  block_size = 1;
  // Never go on without a key: the data would reach the target in clear.
  if (information.empty() && algorithm == nullptr && key.empty()) {
    SafeAssertFailed("!info.empty() || algorithm || !key.empty()", __FILE__, __LINE__);
    RaiseError(TARVO_ERROR_SITE(kWrappingSite), kStreamFileError,
               MakeFileError(TARVO_ERROR_SITE(kWrappingSite), kFileInvalidUsage));
  }
  if (key.empty()) {
    if (!information.empty()) {
      key = GetRecoveredKey(password, information);
    } else {
      KeyProtectionSettings settings;
      // `algorithm` cannot be null here: the key and the information are both empty, and the check
      // above refuses that case without an algorithm.
      settings.algorithm = static_cast<uint32_t>(*algorithm);
      settings.protectors.push_back({{}, password});
      if (Common::Error error = GenerateKey(settings, key, information); error.HasError())
        RaiseError(TARVO_ERROR_SITE(kWrappingSite), kStreamFileError, error);
    }
  }
  std::unique_ptr<o_file> encryptor;
  if (Common::Error error = WrapForEncryption(target.get(), key, encryptor); error.HasError())
    RaiseError(TARVO_ERROR_SITE(kWrappingSite), kStreamFileError, error);
  if (!encryptor) return target;
  RaiseFileError(TARVO_ERROR_SITE(kWrappingSite), *encryptor, kStreamFileError);
  PadRequest request;
  request.position = position;
  // Tells the encryptor the position its output starts from and gets back the bytes it added and
  // its block size.
  encryptor->IOCTL(&request);
  if (encryptor->HasError()) {
    Common::Error error = TakeFileObjectError(*encryptor);
    // An encryptor that does not know the request is accepted and treated as adding 0 bytes with
    // block size 1. Its error has already been taken from the slot, so it does not stay pending
    // for later writes.
    if (error.GetCode() != kFileNotSupported)
      RaiseError(TARVO_ERROR_SITE(kWrappingSite), kStreamFileError, error);
    request.added = 0;
    request.block_size = 1;
  }
  header_length = static_cast<uint32_t>(request.added);
  block_size = request.block_size;
  return std::shared_ptr<o_file>(std::move(encryptor));
}

// Works on a copy, because the full overload takes its key by mutable reference. With no
// information and no algorithm passed on, an empty `key` is refused there rather than replaced by
// a new one.
std::shared_ptr<o_file> WrapForEncrypting(const std::shared_ptr<o_file>& target, const DataKey& key,
                                          uint32_t& added, uint32_t& alignment) {
  EncryptionParameters no_information;
  DataKey given = key;
  return WrapForEncrypting(target, std::u16string(), nullptr, 0, no_information, added, alignment,
                           given);
}

// `OpenWithPassword` works through the opener, whose `SetRecoveredKey` builds the decryptor;
// afterwards that is taken out and tied to the source.
std::shared_ptr<ri_file> WrapForDecrypting(const std::shared_ptr<ri_file>& source,
                                           const std::u16string& password,
                                           const EncryptionParameters& information) {
  Opener opener(source.get(), information);
  if (Common::Error error = OpenWithPassword(opener, password); error.HasError())
    RaiseError(TARVO_ERROR_SITE(kWrappingSite), kStreamFileError, error);
  return HoldingSource(opener.TakeDecryptor(), source);
}

DataKey RecoverKeyForDecrypting(const std::u16string& password,
                                const EncryptionParameters& information) {
  if (information.empty()) {
    RaiseError(TARVO_ERROR_SITE(kWrappingSite), kStreamFileError,
               MakeFileError(TARVO_ERROR_SITE(kWrappingSite), kFileCorrupted));
  }
  // `key` starts as a copy of the protected information, and `RecoverKey` turns it into the usable
  // key in place.
  DataKey key = information;
  if (Common::Error error = RecoverKey(key, password); error.HasError())
    RaiseError(TARVO_ERROR_SITE(kWrappingSite), kStreamFileError, error);
  return key;
}

// Does no derivation, so one key from `RecoverKeyForDecrypting` can serve many sources. `source`
// must not be null: it is dereferenced at once.
std::shared_ptr<ri_file> WrapForDecrypting(const std::shared_ptr<ri_file>& source,
                                           const DataKey& key) {
  std::unique_ptr<ri_file> decryptor;
  if (Common::Error error = OpenDecryptor(*source, key, decryptor); error.HasError())
    RaiseError(TARVO_ERROR_SITE(kWrappingSite), kStreamFileError, error);
  return HoldingSource(std::move(decryptor), source);
}

}  // namespace Crypto
