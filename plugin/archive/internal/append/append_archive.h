// `AppendArchive`: an existing archive continued in a new session. It reads what the two archive
// files hold through a `RiFilesInputArchive` and writes the new session behind it through an
// `OutputArchive`, both over auto-rewinding wrappers of the same two files; items invalidated while
// appending are invalidated for the reading side too, and the save's sparse pass frees the data of
// invalidated items. It is also the archive's options: every option is the shared one, but for the
// last session check (which runs at once) and the used size. Borrows the two streams, which must
// outlive it; used by one thread at a time (its creator's lock). Construction and `Save` throw; the
// destructor finishes an unsaved session uncommitted and never throws.
//
//   AppendArchive archive(metadata_stream.get(), data_stream.get(), options);
//   ... archive.GetOutput() writes, archive.GetInput() reads ...
//   archive.Save();
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "plugin/archive/block/archive_options.h"
#include "plugin/archive/block/archive_stream.h"
#include "plugin/archive/crypt/auto_rewinding_file.h"
#include "plugin/archive/internal/append/block_sparser.h"
#include "plugin/archive/internal/read/last_session_check.h"
#include "plugin/archive/internal/read/ri_files_input_archive.h"
#include "plugin/archive/internal/write/output_archive.h"

namespace ArchiveApi {

// The last session check of the reading archive, run before its archive is continued: `check`
// when the options enable it, `check_if_needed` (forced) always. Both are the reading archive's own
// unless a caller replaces them; an empty one runs no check.
struct LastSessionCheck {
  std::function<void(RiFilesInputArchive&)> check = [](RiFilesInputArchive& input) {
    CheckLastSession(input);
  };
  std::function<void(RiFilesInputArchive&, bool force)> check_if_needed =
      [](RiFilesInputArchive& input, bool force) { CheckLastSessionIfNeeded(input, force); };
};

class AppendArchive : public ArchiveOptionsDelegateHolder {
 public:
  // Both streams are required (0x1703E9), the metadata one with a read-write file, the data one
  // with a read-write or an output file. Options with format number 0 take the stored sessions'
  // number, or 517.
  AppendArchive(Stream* metadata, Stream* data, std::shared_ptr<ArchiveOptions> options,
                LastSessionCheck last_session_check = {},
                OutputArchiveEnvironment environment = DefaultOutputArchiveEnvironment());
  ~AppendArchive() override;
  AppendArchive(const AppendArchive&) = delete;
  AppendArchive& operator=(const AppendArchive&) = delete;

  // 0x1703E8 once the part asked for is gone.
  RiFilesInputArchive& GetInput();
  OutputArchive& GetOutput();

  // Commits the session and lets the writing side go; the used size stays readable.
  void Save();

  // Sets the shared flag and checks the last session at once.
  void EnableLastSessionCheck() override;
  // The writing side's while it exists; the one kept at `Save` afterwards.
  uint64_t GetUsedSize() override;

 private:
  void ConnectInputToOutput();

  std::shared_ptr<ArchiveOptions> options_;
  LastSessionCheck last_session_check_;
  FileBlockSparser sparser_;
  // Destroyed from the bottom up: the writing side before the reading side before the files.
  std::unique_ptr<AutoRewindingRioFileWrapper> data_file_;
  std::unique_ptr<AutoRewindingRioFileWrapper> metadata_file_;
  std::unique_ptr<RiFilesInputArchive> input_;
  std::unique_ptr<OutputArchive> output_;
  uint64_t kept_used_size_ = 0;
};

}  // namespace ArchiveApi
