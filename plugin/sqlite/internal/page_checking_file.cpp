/*
 * Wraps an open SQLite file so that whole pages are verified after reading and sealed before
 * writing, when the database's header says its pages carry checksums. That is learned from
 * whatever passes at offset 0, in either direction; until then, and for databases without
 * checksums, data passes unchanged. A page that fails turns the read into SQLITE_CORRUPT, with the
 * detailed error left in the shared holder. The remaining calls go straight to the inner file.
 */
#include "plugin/sqlite/internal/page_checking_file.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "plugin/file/model/file_error_codes.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/utf8.h"
#include "plugin/foundation/text/message_format.h"
#include "plugin/places/database_page_checksums.h"

namespace Data::Sqlite {
namespace {

constexpr std::uint64_t kSiteConstant = 0x41D7E3A95C0B6F28;
constexpr int kHeaderBytes = 100;

// `page_size_` and `sealed_` change during reads and writes without a lock, so calls on one object
// must not overlap.
class PageCheckingSqliteFile final : public SqliteFile {
 public:
  PageCheckingSqliteFile(std::unique_ptr<SqliteFile> inner, LastErrorHolder last_error,
                         std::u16string name)
      : inner_(std::move(inner)), last_error_(std::move(last_error)), name_(std::move(name)) {}

  int Close() override { return inner_->Close(); }
  int Read(void* buffer, int amount, sqlite3_int64 offset) override {
    const int result = inner_->Read(buffer, amount, offset);
    // A short read is not SQLITE_OK either, so its partly filled buffer is never checked.
    if (result != SQLITE_OK) return result;
    const auto* bytes = static_cast<const char*>(buffer);
    // Learning comes first so that page 1, when read whole, is already checked by this same read.
    if (offset == 0) Learn(bytes, amount);
    if (!IsWholePage(amount, offset)) return result;
    // Pages count from 1: with 4096-byte pages, offset 8192 is page 3.
    const std::uint64_t number = static_cast<std::uint64_t>(offset) / page_size_ + 1;
    if (AppBackup::IsPageSealed(bytes, page_size_, number)) return result;
    // SQLite gets only a result code, so the file's name and the page number have to be stored
    // before returning.
    last_error_->Set(
        InitErrorWithMessage(TARVO_ERROR_SITE_AT(kSiteConstant, "Read", 36), kFileCorrupted,
                             FormatWithTwoArguments(GetMessageText(kMsgDatabasePageChecksumFails),
                                                    name_, ConvertFromUtf8(std::to_string(number)))
                                 .c_str()));
    return SQLITE_CORRUPT;
  }
  int Write(const void* buffer, int amount, sqlite3_int64 offset) override {
    const auto* bytes = static_cast<const char*>(buffer);
    // A header being written takes effect at once, so a new database's first page is sealed too if
    // it asks for checksums.
    if (offset == 0) Learn(bytes, amount);
    if (!IsWholePage(amount, offset)) return inner_->Write(buffer, amount, offset);
    // SQLite's page stays as it is: the seal goes on a copy.
    sealed_.assign(bytes, bytes + amount);
    AppBackup::SealPage(sealed_.data(), page_size_,
                        static_cast<std::uint64_t>(offset) / page_size_ + 1);
    return inner_->Write(sealed_.data(), amount, offset);
  }
  int Truncate(sqlite3_int64 size) override { return inner_->Truncate(size); }
  int Sync(int flags) override { return inner_->Sync(flags); }
  int FileSize(sqlite3_int64* size) override { return inner_->FileSize(size); }
  int Lock(int level) override { return inner_->Lock(level); }
  int Unlock(int level) override { return inner_->Unlock(level); }
  int CheckReservedLock(int* reserved) override { return inner_->CheckReservedLock(reserved); }
  int FileControl(int operation, void* argument) override {
    return inner_->FileControl(operation, argument);
  }
  int SectorSize() override { return inner_->SectorSize(); }
  int DeviceCharacteristics() override { return inner_->DeviceCharacteristics(); }

 private:
  // The header at the file's start says whether its pages carry checksums, and their size.
  void Learn(const char* bytes, int amount) {
    // Too short to hold the whole header: what was learned before stays in force.
    if (amount < kHeaderBytes) return;
    const std::optional<std::uint32_t> page_size =
        AppBackup::ChecksummedPageSize(std::string_view(bytes, static_cast<std::size_t>(amount)));
    page_size_ = page_size.value_or(0);
  }
  bool IsWholePage(int amount, sqlite3_int64 offset) const {
    // The zero test must come first, as it guards the division. With 4096-byte pages, 4096 bytes
    // at 8192 qualify; the 100-byte header read at 0 does not.
    return page_size_ != 0 && static_cast<std::uint32_t>(amount) == page_size_ &&
           static_cast<std::uint64_t>(offset) % page_size_ == 0;
  }

  std::unique_ptr<SqliteFile> inner_;
  LastErrorHolder last_error_;
  std::u16string name_;
  std::uint32_t page_size_ = 0;  // 0: no checksums (or not known yet)
  // A member, so that its storage is reused from one page write to the next.
  std::vector<char> sealed_;
};

}  // namespace

void InstallPageCheckingSqliteFile(sqlite3_file* record, std::unique_ptr<SqliteFile> inner,
                                   LastErrorHolder last_error, std::u16string name) {
  InstallSqliteFile(record, std::make_unique<PageCheckingSqliteFile>(
                                std::move(inner), std::move(last_error), std::move(name)));
}

}  // namespace Data::Sqlite
