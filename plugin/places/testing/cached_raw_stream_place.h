// A raw-stream place for tests of the cache directory and the dumps: its one stream is served from
// its cache file of the same name; every other operation is not supported. One thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "plugin/places/raw_stream_archive_place.h"

namespace session_testing {

class CachedRawStreamPlace final : public AppBackup::ReadOnlyRawStreamArchivePlace {
 public:
  CachedRawStreamPlace(std::u16string stream, std::optional<std::u16string> cache_subdirectory)
      : ReadOnlyRawStreamArchivePlace(std::move(cache_subdirectory)), stream_(std::move(stream)) {}

  // Replaces the cached copy of the stream with `bytes`.
  void FillCache(const std::string& bytes);

  std::u16string GetUri() override { return u"raw:" + stream_; }
  std::uint32_t GetPlaceFlags() override { return 0; }
  std::unique_ptr<ri_file> OpenForRead(const std::u16string& name, std::uint32_t flags) override;
  std::unique_ptr<rio_file> OpenForWrite(const std::u16string&, std::uint32_t) override;
  std::unique_ptr<rio_file> OpenForReadWrite(const std::u16string&, std::uint32_t) override;
  void Rename(const std::u16string&, const std::u16string&) override;
  Common::Error CheckDataIntegrity(const std::u16string&) override { return Common::Error(); }
  bool DoesExist(const std::u16string& name) override { return name == stream_; }
  void Delete(const std::u16string&) override;
  bool DeleteAll() override;
  std::uint64_t GetSize() override;
  std::uint64_t GetSize(const std::u16string&) override;
  std::shared_ptr<AppBackup::BackupsAccessor> GetBackupsAccessor() override { return nullptr; }
  std::shared_ptr<AppBackup::DeletionCoordinator> GetDeletionCoordinator() override;
  std::unique_ptr<AppBackup::TapeSliceEnumerator> GetTapeSliceEnumerator() override;
  void Commit(const Core::Optional<Common::Guid>&, bool) override {}
  void Close() override {}
  std::shared_ptr<AppBackup::ArchiveLocation> GetLocation() override;
  std::uint32_t GetPlaceKind() override { return 0; }

 private:
  std::u16string stream_;
};

}  // namespace session_testing
