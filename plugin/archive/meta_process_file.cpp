/*
 * Runs consolidation or repair over an existing archive. The object CreateMetaProcessFile returns
 * owns the old metadata and data streams; the operations it makes borrow them and own the new
 * metadata stream. Both kinds execute through RunOverArchives, which checks the streams' files,
 * opens an input archive over the old pair, sets up an output archive that writes metadata to the
 * new stream and continues the data, then hands both to the operation's body. One options object
 * is shared by the operation and the two archives, and through it the used size reaches the
 * caller.
 */
#include "plugin/archive/meta_process_file.h"

#include <utility>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/internal/append/block_sparser.h"
#include "plugin/archive/internal/append/item_tree_scan.h"
#include "plugin/archive/internal/append/output_consolidation.h"
#include "plugin/archive/internal/read/ri_files_input_archive.h"
#include "plugin/archive/internal/write/output_archive.h"
#include "plugin/foundation/errors/error.h"

namespace ArchiveApi {
namespace {

constexpr uint64_t kSiteConstant = 0x5361B9F01A1A1453;

// The output archive writes through the new-stream form; the data stream is an existing one,
// which keeps its key and takes no new one.
class ContinuedStream : public NewStream {
 public:
  explicit ContinuedStream(Stream& stream) : stream_(stream) {}

  bool IsEncrypted() const override { return stream_.IsEncrypted(); }
  Common::Error GetKeyInformation(Crypto::EncryptionParameters& information) const override {
    return stream_.GetKeyInformation(information);
  }
  Common::Error SetRecoveredKey(const Crypto::DataKey& key) override {
    return stream_.SetRecoveredKey(key);
  }
  // The refusal comes back as a returned error, while CreateMetaProcessFile throws the same kind.
  Common::Error SetEncryption(const Crypto::KeyProtectionSettings&) override {
    return MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
  }
  void SetCompressionLevel(uint32_t level) override { stream_.SetCompressionLevel(level); }
  uint32_t GetCompressionLevel() override { return stream_.GetCompressionLevel(); }
  rio_file* GetOutputFile(uint64_t& position) override { return stream_.GetOutputFile(position); }
  ri_file* GetInputFile() override { return stream_.GetInputFile(); }
  rio_file* GetReadWriteFile() override { return stream_.GetReadWriteFile(); }
  bool IsEndOfData() override { return stream_.IsEndOfData(); }

 private:
  Stream& stream_;
};

// What consolidation and repair share: the archive's streams and the options the run shares with
// the archives it opens.
class BaseMetaOperation : public OperationImpl {
 public:
  BaseMetaOperation(Stream& metadata, Stream& data, std::unique_ptr<NewStream> new_metadata,
                    uint32_t sparse_mode)
      : metadata_(metadata), data_(data), new_metadata_(std::move(new_metadata)) {
    // The default member initializer has already built `options_` when this body runs, so the mode
    // can be read through Options() before the first execution.
    options_->SetSaveMode(sparse_mode);
  }

  ArchiveOptions& Options() override { return *options_; }

 protected:
  // Opens the archive for reading and an output archive that continues its data but writes new
  // metadata, and runs `body` over both; both archives go before this returns.
  template <typename Body>
  Common::Error RunOverArchives(Body body) {
    ri_file* metadata = metadata_.GetInputFile();
    // The files are checked before either archive is built, so a refused run leaves the used size
    // as it was. The new metadata stream may be null up to this point, because the factory methods
    // pass it on unchecked.
    if (metadata == nullptr || data_.GetReadWriteFile() == nullptr || !new_metadata_ ||
        new_metadata_->GetReadWriteFile() == nullptr) {
      // The site carries the name DoExecute, the method that called, and not the name of this
      // shared helper.
      return MakeInvalidApiUsageError(TARVO_ERROR_SITE_AT(kSiteConstant, "DoExecute", __LINE__));
    }
    RiFilesInputArchive input(metadata, data_.GetInputFile(), options_);
    // Set before the body runs: if consolidation fails, the options still hold the size the old
    // metadata records.
    options_->SetUsedSize(input.GetDataSize(0));
    // Dead data is freed the way an appended session frees it.
    FileBlockSparser sparser;
    ContinuedStream data(data_);
    // Declared last so that it goes first: the wrapper, the sparser and the input archive it was
    // given are still alive while it is destroyed.
    OutputArchive output(options_, input, *new_metadata_, data, /*prepare_metadata=*/false,
                         DefaultOutputArchiveEnvironment(), &sparser);
    return body(output, input);
  }

  MutableArchiveOptions& GetOptions() { return *options_; }

 private:
  Stream& metadata_;
  Stream& data_;
  std::unique_ptr<NewStream> new_metadata_;
  // Shared with both archives but kept by the operation, so the results stay readable after
  // Execute and a second run starts from what the first left.
  std::shared_ptr<MutableArchiveOptions> options_ = std::make_shared<MutableArchiveOptions>();
};

class ConsolidateOperationImpl : public BaseMetaOperation {
 public:
  using BaseMetaOperation::BaseMetaOperation;

 protected:
  Common::Error DoExecute() override {
    return RunOverArchives([this](OutputArchive& output, RiFilesInputArchive& input) {
      Common::Error error = Consolidate(output, input);
      if (error.HasError()) return error;
      // Reached only on success; the output's size then replaces the one taken from the old
      // metadata.
      GetOptions().SetUsedSize(output.GetDataSize(0));
      return Common::Error();
    });
  }
};

class RepairOperationImpl : public BaseMetaOperation {
 public:
  using BaseMetaOperation::BaseMetaOperation;

 protected:
  // The body ignores the output archive, but it is built all the same, so repair needs the same
  // three files as consolidation.
  Common::Error DoExecute() override {
    return RunOverArchives(
        [](OutputArchive&, RiFilesInputArchive& input) { return RepairImpl(input); });
  }
};

class MetaProcessFileImpl : public MetaProcessFile {
 public:
  MetaProcessFileImpl(std::unique_ptr<Stream> metadata, std::unique_ptr<Stream> data,
                      uint32_t sparse_mode)
      : metadata_(std::move(metadata)), data_(std::move(data)), sparse_mode_(sparse_mode) {}

  // Both streams can be dereferenced here because CreateMetaProcessFile refuses null ones.
  std::unique_ptr<Operation> CreateConsolidateOperation(
      std::unique_ptr<NewStream> metadata) override {
    return std::make_unique<ConsolidateOperationImpl>(*metadata_, *data_, std::move(metadata),
                                                      sparse_mode_);
  }
  std::unique_ptr<Operation> CreateRepairOperation(std::unique_ptr<NewStream> metadata) override {
    return std::make_unique<RepairOperationImpl>(*metadata_, *data_, std::move(metadata),
                                                 sparse_mode_);
  }

 private:
  // Declared so that the data stream goes before the metadata stream.
  std::unique_ptr<Stream> metadata_;
  std::unique_ptr<Stream> data_;
  uint32_t sparse_mode_;
};

}  // namespace

std::unique_ptr<MetaProcessFile> CreateMetaProcessFile(std::unique_ptr<Stream> metadata,
                                                       std::unique_ptr<Stream> data,
                                                       uint32_t sparse_mode) {
  // Thrown before anything is moved out; the by-value parameters then destroy whichever stream was
  // passed, so the caller does not get it back.
  if (!metadata || !data) throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
  return std::make_unique<MetaProcessFileImpl>(std::move(metadata), std::move(data), sparse_mode);
}

}  // namespace ArchiveApi
