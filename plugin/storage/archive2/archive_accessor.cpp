/*
 * Opens, hands out, rewrites and deletes the pair of files behind one storage, a data file and its
 * metadata stream. Opening takes the metadata first and then the data; each stream gets its key
 * before it is used, and both are joined into one archive that is kept until it is closed. The
 * storage mutex guards that shared archive in the public methods, while a process-wide token ties
 * the engine's stream writer to the lifetime of the open archives. Consolidation has to close the
 * kept archive before it reopens the same files, builds new metadata beside the old and renames it
 * into place.
 */
#include "plugin/storage/archive2/archive_accessor.h"

#include <mutex>
#include <utility>

#include "plugin/archive/append_archive_impl.h"
#include "plugin/archive/block/archive_stream.h"
#include "plugin/archive/block/operation.h"
#include "plugin/archive/block/operation_handlers.h"
#include "plugin/archive/block/stream_writer.h"
#include "plugin/archive/crypt/encryption_parameters.h"
#include "plugin/archive/meta_process_file.h"
#include "plugin/archive/open_archive.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/trace.h"
#include "plugin/foundation/threads/spin_lock.h"
#include "plugin/places/archive_place.h"
#include "plugin/places/raw_stream_archive_place.h"

namespace AppBackup::Archive2 {
namespace {

constexpr std::uint64_t kSiteConstant = 0x3D6B18E47A05C92F;
constexpr std::uint32_t kMetadataPlaceMode = 12;
constexpr std::uint32_t kDataPlaceMode = 8;
constexpr std::uint16_t kSchemaNumber = 1;
constexpr std::uint32_t kSchemaMismatchErrorCode = 0x1703f6;
constexpr std::uint32_t kAccessDeniedErrorCode = 0x40014;
constexpr std::uint32_t kCanceledErrorCode = 0x4000f;
constexpr std::int32_t kWarningLevel = 3;

// Which checks a stream gets. The data file has no schema of its own but shares the storage's
// key: left in clear it would hold every blob of an encrypted storage readable.
enum class StreamChecks { kNone, kKey, kKeyAndSchema };

// Keeps the engine's stream writer running while any archive of these storages is open; the last
// one released stops it.
struct Archive2LibFinalize {
  ~Archive2LibFinalize() { ArchiveApi::ShutdownStreamWriter(); }
};

SpinLock token_lock;
// Weak, so that this global never keeps the writer running by itself; only the archives' deleters
// own the token.
std::weak_ptr<Archive2LibFinalize> current_token;

std::shared_ptr<Archive2LibFinalize> AcquireToken() {
  // Looking up the token and replacing an expired one happen under one lock, so two archives
  // opened at once cannot each create a token.
  std::lock_guard lock(token_lock);
  std::shared_ptr<Archive2LibFinalize> token = current_token.lock();
  if (token == nullptr) {
    token = std::make_shared<Archive2LibFinalize>();
    current_token = token;
  }
  return token;
}

// Turns a schema mismatch into a return value so that the caller can try another number; any other
// failure is still thrown.
Common::Error TryCheckArchiveSchema(ArchiveApi::Stream& stream, std::uint16_t schema) {
  try {
    ArchiveApi::CheckArchiveSchema(stream, schema);
    return Common::Error();
  } catch (const Common::Error& error) {
    if (ErrorChainHasCode(error, kSchemaMismatchErrorCode)) return error;
    throw;
  }
}

// Schema 1 is this storage's; 0 gets the engine's own error, anything else is from a newer
// product.
void CheckArchiveSchema(ArchiveApi::Stream& stream) {
  Common::Error failure = TryCheckArchiveSchema(stream, kSchemaNumber);
  if (!failure.HasError()) return;
  // The first failure is kept because it is the one thrown when the stream turns out to have
  // schema 0. A stream of schema 5 would fail both checks and get the newer-version error instead.
  if (!TryCheckArchiveSchema(stream, 0).HasError()) throw failure;
  throw InitErrorWithMessage(TARVO_ERROR_SITE(kSiteConstant), kArchiveFromNewerVersionErrorCode,
                             GetMessageText(kMsgArchiveFromNewerVersion));
}

// Gives the engine's two stop codes the product's single canceled code. It looks at the error's
// own code, not its chain, and passes everything else through unchanged.
Common::Error ConvertError(Common::Error error) {
  const std::uint32_t code = error.GetCode();
  if (code != ArchiveApi::kOperationStoppedError && code != ArchiveApi::kOperationCanceledError) {
    return error;
  }
  return InitErrorWithMessage(TARVO_ERROR_SITE(kSiteConstant), kCanceledErrorCode,
                              GetMessageText(kMsgCanceled));
}

// The text after the last dot, in its original case: "7.zrk" gives "zrk", and a name without a dot
// gives an empty string.
std::u16string Extension(const std::u16string& name) {
  const std::size_t dot = name.rfind(u'.');
  return dot == std::u16string::npos ? std::u16string() : name.substr(dot + 1);
}

class ArchivePlaceBasedAccessor final : public ArchiveAccessor {
 public:
  // Members are initialized in the order they are declared, so archive_file_ must stay declared
  // before metadata_stream_, which is built from it.
  ArchivePlaceBasedAccessor(std::shared_ptr<Mutex> storage_mutex, std::u16string storage_name,
                            std::shared_ptr<ArchivePlace> place, std::uint32_t open_mode,
                            Crypto::KeyProtectionSettings protection)
      : storage_mutex_(std::move(storage_mutex)),
        archive_file_(Archive2FileName(storage_name)),
        metadata_stream_(MakeMetaStreamName(archive_file_, u"")),
        place_(std::move(place)),
        open_mode_(open_mode),
        protection_(std::move(protection)) {}

  ~ArchivePlaceBasedAccessor() override {
    // The mask drops the top bit, so 0x80000003 counts as mode 3 here.
    const std::uint32_t mode = open_mode_ & kOpenModeMask;
    if ((mode == 1 || mode == 3 || mode == 4) && opened_archive_ != nullptr) {
      opened_archive_.reset();
      DumpCachedRawStream(place_, metadata_stream_, u"after_backup_");
    }
  }

  std::shared_ptr<ArchiveApi::Archive> GetArchive(bool must_exist) override {
    std::lock_guard lock(*storage_mutex_);
    // An archive that is already open is returned whatever must_exist says; the flag matters only
    // for the call that opens it.
    if (opened_archive_ != nullptr) return opened_archive_;
    // The metadata is opened before the data so that a data file standing without its metadata is
    // reported as exactly that.
    std::unique_ptr<ArchiveApi::Stream> metadata =
        OpenMetaStream(metadata_stream_, archive_file_, must_exist);
    std::unique_ptr<ArchiveApi::Stream> data =
        OpenStream(archive_file_, must_exist, kDataPlaceMode, StreamChecks::kKey);
    data->SetCompressionLevel(0);
    std::shared_ptr<ArchiveApi::Archive> archive;
    // Both branches take over the two streams, so from here on the files stay open as long as the
    // archive does.
    if (Modifying()) {
      archive = ArchiveApi::OpenAppendArchive(std::move(metadata), std::move(data), 1);
    } else {
      archive = ArchiveApi::OpenInputArchive(std::move(metadata), std::move(data));
    }
    // Must match the number CheckArchiveSchema tries first, or archives written here would be
    // turned away on the next open.
    archive->GetOptions().SetSchemaNumber(kSchemaNumber);
    // Taken before the archive is moved into the deleter below. The outer pointer only refers to
    // the object; the copy captured by the deleter is what owns it.
    ArchiveApi::Archive* raw = archive.get();
    // The archive goes first, then the token: the writer it used stops after it is closed.
    opened_archive_ = std::shared_ptr<ArchiveApi::Archive>(
        raw, [archive = std::move(archive), token = AcquireToken()](ArchiveApi::Archive*) mutable {
          archive.reset();
          token.reset();
        });
    return opened_archive_;
  }

  void Save() override {
    std::lock_guard lock(*storage_mutex_);
    if (opened_archive_ != nullptr) opened_archive_->Save();
  }

  void ConsolidateMetadata() override {
    std::lock_guard lock(*storage_mutex_);
    // The archive is dropped further down, so a second call does nothing until GetArchive opens it
    // again.
    if ((open_mode_ & kOpenModeMask) != kConsolidatingOpenMode || opened_archive_ == nullptr) {
      return;
    }
    // Consolidate opens the same two files and renames over one of them, so this reference must go
    // first. An archive still held by a caller stays open past this point.
    opened_archive_.reset();
    DumpCachedRawStream(place_, metadata_stream_, u"after_delete_");
    const std::u16string temporary = MakeMetaStreamName(archive_file_, u"~");
    try {
      Consolidate(temporary);
    } catch (const Common::Error& error) {
      // Clears away a half-built temporary file. The new metadata takes the real name only after
      // the operation has succeeded, so a failure before that costs nothing but the clean-up and
      // becomes a warning.
      DeleteQuietly(temporary);
      Common::Error warning =
          InitErrorWithMessage(TARVO_ERROR_SITE(kSiteConstant), kDeletedBackupsMetadataErrorCode,
                               GetMessageText(kMsgDeletedBackupsMetadataNotRemoved));
      TraceError(kWarningLevel, SetErrorCause(warning, error));
    }
  }

  void DeleteArchive() override {
    // The archive's streams must be closed before their files go.
    std::lock_guard lock(*storage_mutex_);
    opened_archive_.reset();
    // The data file goes first. If the second delete then fails, metadata is left without data,
    // and a later modifying open with must_exist set gets as far as the data file and raises
    // file-not-found.
    place_->Delete(archive_file_);
    place_->Delete(metadata_stream_);
  }

 private:
  // Every mode but 0 counts as modifying, with the top bit ignored: 0x80000000 alone still reads.
  bool Modifying() const { return (open_mode_ & kOpenModeMask) != 0; }
  void DeleteQuietly(const std::u16string& name) {
    // For clean-up while another error is being handled: a failed delete is traced and must not
    // replace that error.
    try {
      place_->Delete(name);
    } catch (const Common::Error& error) {
      TraceErrorAsDebug(error);
    }
  }
  bool HoldsKey() const { return !protection_.protectors.empty(); }

  // Runs only in mode 2, with the kept archive already dropped. Any failure is thrown for
  // ConsolidateMetadata to turn into its warning.
  void Consolidate(const std::u16string& temporary) {
    std::unique_ptr<ArchiveApi::Stream> metadata =
        OpenMetaStream(metadata_stream_, archive_file_, true);
    std::unique_ptr<ArchiveApi::Stream> data =
        OpenStream(archive_file_, true, kDataPlaceMode, StreamChecks::kKey);
    data->SetCompressionLevel(0);
    std::unique_ptr<ArchiveApi::MetaProcessFile> file =
        ArchiveApi::CreateMetaProcessFile(std::move(metadata), std::move(data), 1);
    // A temporary file left by an earlier run would be opened for update instead of created, and
    // the cast to NewStream below relies on a newly created one.
    if (place_->DoesExist(temporary)) place_->Delete(temporary);
    std::unique_ptr<ArchiveApi::Stream> fresh = OpenMetaStream(temporary, u"", false);
    // OpenMetaStream returns the base type, but the operation needs a NewStream.
    auto* fresh_new = dynamic_cast<ArchiveApi::NewStream*>(fresh.get());
    TARVO_CHECK(kSiteConstant, fresh_new != nullptr);
    // Released only after the check, so a failed cast leaves the stream with its owner. The
    // pointer built in the next statement takes over the same object.
    fresh.release();
    std::unique_ptr<ArchiveApi::Operation> operation =
        file->CreateConsolidateOperation(std::unique_ptr<ArchiveApi::NewStream>(fresh_new));
    operation->SetProgressHandler(&ArchiveApi::GetDefaultProgressHandler());
    operation->SetEventHandler(&ArchiveApi::GetNoneEventHandler());
    // Execute reports failure by its return value, so the result must be tested before the rename.
    Common::Error result = ConvertError(operation->Execute());
    if (result.HasError()) throw result;
    // The operation and the file took over the old and new streams. Both must be gone, the
    // operation before the file it came from, so that the rename works on closed files.
    operation.reset();
    file.reset();
    place_->Rename(temporary, metadata_stream_);
    DumpCachedRawStream(place_, metadata_stream_, u"after_consolidation_");
  }

  // Mode 0 opens for reading, an existing file opens for update, and a missing one is created
  // unless must_exist forbids it. A created stream returns early, since it has no stored key or
  // schema to check.
  std::unique_ptr<ArchiveApi::Stream> OpenStream(const std::u16string& name, bool must_exist,
                                                 std::uint32_t place_mode, StreamChecks checks) {
    std::unique_ptr<ArchiveApi::Stream> stream;
    // must_exist has no effect when reading: a missing file is left to the place to report.
    if (!Modifying()) {
      stream = ArchiveApi::OpenReadStream(place_->OpenForRead(name, place_mode));
    } else if (place_->DoesExist(name)) {
      stream = ArchiveApi::OpenUpdateStream(place_->OpenForReadWrite(name, place_mode));
    } else {
      if (must_exist) {
        throw InitErrorWithMessage(TARVO_ERROR_SITE(kSiteConstant), kFileNotFoundErrorCode,
                                   GetMessageText(kMsgFileNotFound));
      }
      std::unique_ptr<ArchiveApi::NewStream> created =
          ArchiveApi::CreateNewStream(place_->OpenForWrite(name, place_mode));
      if (checks != StreamChecks::kNone && HoldsKey()) {
        // Returned in clear, a stream the caller asked to protect would give its data away.
        Common::Error error = created->SetEncryption(protection_);
        if (error.HasError()) {
          // Left behind, the empty file would open in clear on the next attempt.
          created.reset();
          // Deleted quietly, so that the caller gets the encryption error and not one from the
          // clean-up.
          DeleteQuietly(name);
          throw error;
        }
      }
      return created;
    }
    if (checks == StreamChecks::kNone) return stream;
    // The key goes in before the schema check, so an encrypted stream can already be read when its
    // schema is looked at.
    Common::Error error = UseStreamEncryption(*stream);
    if (error.HasError()) throw error;
    if (checks == StreamChecks::kKeyAndSchema) CheckArchiveSchema(*stream);
    return stream;
  }

  std::unique_ptr<ArchiveApi::Stream> OpenMetaStream(const std::u16string& name,
                                                     const std::u16string& archive_file,
                                                     bool must_exist) {
    try {
      return OpenStream(name, must_exist, kMetadataPlaceMode, StreamChecks::kKeyAndSchema);
    } catch (const Common::Error& error) {
      // Only a missing file is looked into further. Without a data file name there is nothing to
      // compare with, and the error goes on as it is.
      if (!ErrorChainHasCode(error, kFileNotFoundErrorCode) || archive_file.empty()) throw;
      bool data_present = place_->DoesExist(archive_file);
      // On a place that tells case apart the data file may carry the upper-case extension: "7.zrk"
      // loses its last three characters and is tried as "7.ZRK".
      if (!data_present && Extension(archive_file) == u"zrk") {
        data_present = place_->DoesExist(archive_file.substr(0, archive_file.size() - 3) + u"ZRK");
      }
      // With both files absent the archive simply does not exist, and the plain file-not-found
      // error says so.
      if (!data_present) throw;
      Common::Error missing =
          InitErrorWithMessage(TARVO_ERROR_SITE(kSiteConstant), kMetadataStreamMissingErrorCode,
                               GetMessageText(kMsgArchiveMetadataStreamNotFound));
      throw SetErrorCause(missing, error);
    }
  }

  // Reads how the stream's key is protected, recovers the key with the storage's protector and
  // hands it to the stream. Failures are returned, and OpenStream throws them.
  Common::Error UseStreamEncryption(ArchiveApi::Stream& stream) {
    if (!stream.IsEncrypted()) return Common::Error();
    if (!HoldsKey()) {
      return InitErrorWithMessage(TARVO_ERROR_SITE(kSiteConstant),
                                  kArchivePasswordRequiredErrorCode,
                                  GetMessageText(kMsgProtectedArchivePasswordRequired));
    }
    Crypto::EncryptionParameters information;
    if (Common::Error error = stream.GetKeyInformation(information); error.HasError()) {
      return error;
    }
    ArchiveApi::EncryptionSettings recovered;
    Common::Error error =
        ArchiveApi::RecoverEncryptionSettings(protection_, recovered, information);
    if (error.HasError()) {
      // Access denied anywhere in the chain means the password did not fit, which is answered just
      // like having none. Other failures keep their own code.
      if (!ErrorChainHasCode(error, kAccessDeniedErrorCode)) return error;
      return InitErrorWithMessage(TARVO_ERROR_SITE(kSiteConstant),
                                  kArchivePasswordRequiredErrorCode,
                                  GetMessageText(kMsgProtectedArchivePasswordRequired));
    }
    return stream.SetRecoveredKey(recovered.key);
  }

  // Shared with the rest of the storage, so one lock covers the accessor and its other users.
  const std::shared_ptr<Mutex> storage_mutex_;
  const std::u16string archive_file_;
  const std::u16string metadata_stream_;
  const std::shared_ptr<ArchivePlace> place_;
  const std::uint32_t open_mode_;
  const Crypto::KeyProtectionSettings protection_;
  // Null until GetArchive succeeds, and again after consolidation or deletion. The methods touch
  // it under storage_mutex_; the destructor does so without the lock.
  std::shared_ptr<ArchiveApi::Archive> opened_archive_;
};

}  // namespace

std::u16string Archive2FileName(const std::u16string& storage_name) {
  return storage_name + u".zrk";
}

// The prefix goes before the whole name: "7.zrk" with "~" gives "~7.zrk.meta", which is the
// temporary name used in consolidation.
std::u16string MakeMetaStreamName(const std::u16string& archive_file,
                                  const std::u16string& prefix) {
  return prefix + archive_file + u".meta";
}

std::shared_ptr<ArchiveAccessor> CreateArchivePlaceBasedAccessor(
    std::shared_ptr<Mutex> storage_mutex, std::u16string storage_name,
    std::shared_ptr<ArchivePlace> place, std::uint32_t open_mode,
    Crypto::KeyProtectionSettings protection) {
  return std::make_shared<ArchivePlaceBasedAccessor>(std::move(storage_mutex),
                                                     std::move(storage_name), std::move(place),
                                                     open_mode, std::move(protection));
}

}  // namespace AppBackup::Archive2
