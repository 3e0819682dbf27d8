/*
 * Opens a reading and a writing side over the same two files and keeps them in step for one
 * appended session. The constructor wraps the files, opens the reader, settles the format number,
 * builds the writer from the reader and then connects the two. While both exist, the reader asks
 * the writer's object about invalidations, so that link is cut before the writer goes, in `Save`
 * as well as in the destructor. After a save, only the reader and the kept used size are left.
 */
#include "plugin/archive/internal/append/append_archive.h"

#include <utility>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/internal/read/last_session_check.h"
#include "plugin/archive/internal/write/metadata_manager.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/foundation/errors/trace.h"

namespace ArchiveApi {
namespace {

constexpr uint64_t kSiteConstant = 0x58D3A0F6172BC94E;

// Null stands both for an absent stream and for one without a read-write file; the caller decides
// whether that is an error.
std::unique_ptr<AutoRewindingRioFileWrapper> WrapReadWriteFile(Stream* stream) {
  rio_file* file = stream != nullptr ? stream->GetReadWriteFile() : nullptr;
  return file != nullptr ? std::make_unique<AutoRewindingRioFileWrapper>(file) : nullptr;
}

}  // namespace

AppendArchive::AppendArchive(Stream* metadata, Stream* data,
                             std::shared_ptr<ArchiveOptions> options,
                             LastSessionCheck last_session_check,
                             OutputArchiveEnvironment environment)
    : ArchiveOptionsDelegateHolder(options),
      options_(std::move(options)),
      last_session_check_(std::move(last_session_check)) {
  // The member is tested because the parameter has been moved from by now. The base class was
  // given the pointer earlier, while the parameter still held it.
  if (!options_) {
    SafeAssertFailed("archiveOptions.get()", __FILE__, __LINE__);
    throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
  }
  if (metadata == nullptr || data == nullptr) {
    throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
  }
  // A null data file is allowed here: the writer then takes the stream's output file further down.
  data_file_ = WrapReadWriteFile(data);
  metadata_file_ = WrapReadWriteFile(metadata);
  // Nothing can be appended to metadata that cannot be both read and written.
  if (!metadata_file_) throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
  input_ = std::make_unique<RiFilesInputArchive>(metadata_file_.get(), data_file_.get(), options_);

  const uint32_t metadata_level = metadata->GetCompressionLevel();
  const uint32_t data_level = data->GetCompressionLevel();
  // Settled before the writer is built, which receives these same options. A stored 516 is kept;
  // no manager or a stored 0 leads to the default.
  if (options_->GetFormatNumber() == 0) {
    const InputStreamManager* stored = input_->GetInputMetadataStreamManager();
    const uint16_t format = stored != nullptr ? stored->GetFormatVersion() : 0;
    options_->SetFormatNumber(format != 0 ? format : kDefaultFormatNumber);
  }
  if (data_file_) {
    output_ = std::make_unique<OutputArchive>(options_, *input_, *metadata_file_, metadata_level,
                                              *data_file_, data_level, std::nullopt,
                                              std::move(environment), &sparser_);
  } else {
    // An output file comes with a size reported by its stream, which is passed on to the writer;
    // the read-write branch passes none.
    uint64_t data_size = 0;
    rio_file* output_file = data->GetOutputFile(data_size);
    if (output_file == nullptr) throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
    output_ = std::make_unique<OutputArchive>(options_, *input_, *metadata_file_, metadata_level,
                                              *output_file, data_level, data_size,
                                              std::move(environment), &sparser_);
  }
  ConnectInputToOutput();
  // Runs last, so the forced check already sees the connected invalidations and the flagged parts.
  if (last_session_check_.check_if_needed) last_session_check_.check_if_needed(*input_, true);
}

AppendArchive::~AppendArchive() {
  if (output_) {
    // An error here is reported and dropped, because a destructor must not throw, and the teardown
    // goes on. After a successful `Save` there is no writer left and this block is skipped.
    try {
      output_->Save(false);
    } catch (const Common::Error& error) {
      SafeAssertFailed("Output->Finish(false)", __FILE__, __LINE__);
      TraceErrorToHost(4, error);
    }
    if (input_) input_->SetExternalInvalidateSupp(nullptr);
    output_.reset();
  }
  // The reader holds raw pointers to both wrappers, so it goes before them.
  input_.reset();
  metadata_file_.reset();
  data_file_.reset();
}

void AppendArchive::ConnectInputToOutput() {
  if (!output_) {
    SafeAssertFailed("Output.get()", __FILE__, __LINE__);
    throw MakeStreamCorruptedError(TARVO_ERROR_SITE(kSiteConstant));
  }
  input_->SetExternalInvalidateSupp(&output_->GetInvalidateSupp());
  // New data goes at the data file's end: parts recorded past a cut end must not read it.
  FlagPartsPastDataEnd(*input_);
  if (options_->IsLastSessionCheckEnabled() && last_session_check_.check) {
    last_session_check_.check(*input_);
  }
}

RiFilesInputArchive& AppendArchive::GetInput() {
  if (!input_) throw MakeStreamCorruptedError(TARVO_ERROR_SITE(kSiteConstant));
  return *input_;
}

OutputArchive& AppendArchive::GetOutput() {
  if (!output_) throw MakeStreamCorruptedError(TARVO_ERROR_SITE(kSiteConstant));
  return *output_;
}

void AppendArchive::Save() {
  // `GetOutput` throws once the writer is gone, so a second save changes nothing. If the save
  // itself throws, the writer stays and the destructor finishes the session uncommitted.
  GetOutput().Save(true);
  // Taken after the save and before the writer is let go, since nothing else can answer for the
  // used size later.
  kept_used_size_ = output_->GetUsedSize();
  // The reading side outlives the writing side: it must not keep asking the latter's invalidations.
  input_->SetExternalInvalidateSupp(nullptr);
  output_.reset();
}

void AppendArchive::EnableLastSessionCheck() {
  ArchiveOptionsDelegateHolder::EnableLastSessionCheck();
  if (last_session_check_.check) last_session_check_.check(GetInput());
}

uint64_t AppendArchive::GetUsedSize() { return output_ ? output_->GetUsedSize() : kept_used_size_; }

}  // namespace ArchiveApi
