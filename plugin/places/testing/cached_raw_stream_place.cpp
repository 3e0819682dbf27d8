/*
 * Serves one stream out of the base class's cache, so that tests can fill it and have it dumped.
 * FillCache and OpenForRead both go through OpenCacheFile with the stream's own name, and the
 * operations a test should not need throw through NotSupported.
 */
#include "plugin/places/testing/cached_raw_stream_place.h"

#include "plugin/foundation/errors/error.h"
#include "plugin/items/item_reader.h"

namespace session_testing {
namespace {

constexpr std::uint64_t kSiteConstant = 0x0FA1C7D2B3E45968;

// Being noreturn, it lets the overrides that have a result end without a return statement.
[[noreturn]] void NotSupported() {
  AppBackup::ThrowOperationNotSupported(TARVO_ERROR_SITE(kSiteConstant));
}

}  // namespace

void CachedRawStreamPlace::FillCache(const std::string& bytes) {
  std::unique_ptr<rio_file> file = OpenCacheFile(stream_);
  // The file opens with its old content. Without this, writing changed over stream bytes would
  // leave changedbytes.
  file->Truncate(0);
  std::uint32_t done = 0;
  file->Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &done);
  // A short write counts as a failure even when the file reports no error.
  if (TakeFileObjectError(*file).HasError() || done != bytes.size()) NotSupported();
}

std::unique_ptr<ri_file> CachedRawStreamPlace::OpenForRead(const std::u16string& name,
                                                           std::uint32_t) {
  // Checked before the open, which would otherwise create a cache file under the foreign name.
  if (name != stream_) NotSupported();
  return OpenCacheFile(stream_);
}

std::unique_ptr<rio_file> CachedRawStreamPlace::OpenForWrite(const std::u16string&, std::uint32_t) {
  NotSupported();
}
std::unique_ptr<rio_file> CachedRawStreamPlace::OpenForReadWrite(const std::u16string&,
                                                                 std::uint32_t) {
  NotSupported();
}
void CachedRawStreamPlace::Rename(const std::u16string&, const std::u16string&) { NotSupported(); }
void CachedRawStreamPlace::Delete(const std::u16string&) { NotSupported(); }
bool CachedRawStreamPlace::DeleteAll() { NotSupported(); }
std::uint64_t CachedRawStreamPlace::GetSize() { NotSupported(); }
std::uint64_t CachedRawStreamPlace::GetSize(const std::u16string&) { NotSupported(); }
std::shared_ptr<AppBackup::DeletionCoordinator> CachedRawStreamPlace::GetDeletionCoordinator() {
  return AppBackup::CreateNullDeletionCoordinator();
}
std::unique_ptr<AppBackup::TapeSliceEnumerator> CachedRawStreamPlace::GetTapeSliceEnumerator() {
  NotSupported();
}
std::shared_ptr<AppBackup::ArchiveLocation> CachedRawStreamPlace::GetLocation() { NotSupported(); }

}  // namespace session_testing
