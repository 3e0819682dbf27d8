#include "agents/core/metadata/metadata_archive.h"

#include <chrono>

#include "agents/base/log.h"
#include "agents/core/files/gzip.h"
#include "agents/core/metadata/internal/tar.h"

namespace agent::core {
namespace {

using base::Error;

std::int64_t NowRoundedToSecond() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::round<std::chrono::seconds>(now).count();
}

class MetadataWriter final : public MetaWriter {
 public:
  explicit MetadataWriter(std::unique_ptr<base::ReplacementFile> file)
      : file_(std::move(file)), stream_(*file_), gzip_(stream_), tar_(gzip_) {}
  // A writer dropped without Close leaves the previous archive in place.
  ~MetadataWriter() override = default;

  Error AddFile(const std::string& name, std::string_view data) override {
    return tar_.AddFile(name, data, NowRoundedToSecond());
  }

  // Every step runs even after an earlier one failed, so the descriptor is always released; the
  // failures are returned together, since a half-written archive must never pass as written.
  // Only a whole archive takes the place of the previous one.
  Error Close() override {
    if (closed_) return base::NewError("close " + file_->Name() + ": file already closed");
    closed_ = true;
    std::vector<Error> errs;
    if (Error err = tar_.Close()) errs.push_back(Wrap(err, "close metadata tar stream failed"));
    if (Error err = gzip_.Close()) errs.push_back(Wrap(err, "close metadata gzip stream failed"));
    if (Error err = file_->Sync()) errs.push_back(Wrap(err, "metadata archive sync failed"));
    if (Error err = file_->Close()) errs.push_back(err);
    if (errs.empty()) {
      if (Error err = file_->Commit()) errs.push_back(err);
    }
    return base::Join(std::move(errs));
  }

 private:
  std::unique_ptr<base::ReplacementFile> file_;
  exec::FileStream stream_;
  GzipWriter gzip_;
  internal::TarWriter tar_;
  bool closed_ = false;
};

}  // namespace

base::Result<std::unique_ptr<MetaWriter>> OpenAndWriteMetadata(
    base::FileSystem& fs, const std::string& path,
    const std::function<base::Result<std::string>()>& to_json) {
  auto json = to_json();
  if (!json) return json.error();
  // A new file renamed into place: the directory may be a tenant's, and whatever stands at the
  // path (their file, a FIFO, a link) must be replaced, never opened.
  auto file = fs.CreateReplacement(path, kMetadataArchiveMode);
  if (!file) return file.error();
  auto writer = std::make_unique<MetadataWriter>(std::move(*file));
  if (Error err = writer->AddFile(kMetadataMemberName, *json)) return err;
  return std::unique_ptr<MetaWriter>(std::move(writer));
}

Error ReadFileFromArchive(exec::Reader& archive, const std::string& member, exec::Writer& out) {
  auto gzip = GzipReader::Open(archive);
  if (!gzip) return gzip.error();
  internal::TarReader tar(**gzip);
  Error result;
  for (;;) {
    auto header = tar.Next();
    if (!header) {
      result = header.error();
      break;
    }
    if (!header->has_value()) break;
    if ((*header)->typeflag != '0' || (*header)->name != member) continue;
    if (Error err = tar.CopyData(out)) {
      result = err;
      break;
    }
  }
  if (Error err = (*gzip)->Close()) base::LogError("{}", err.Message());
  return result;
}

}  // namespace agent::core
