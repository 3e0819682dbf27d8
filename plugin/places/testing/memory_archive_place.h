// `session_testing::MemoryArchivePlace`: a place whose named files are byte strings in memory,
// for tests of storages that only read their place. It counts opens and reads per name, can be
// told to fail the opens of a name, and hands out the backups accessor a test gives it. Files it
// opens read a copy of the bytes of that moment and refuse positions outside them, as real files
// do. Writing, renaming and deleting are not supported. Header-only; safe from several threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/items/item_reader.h"
#include "plugin/places/archive_place.h"

namespace session_testing {

inline constexpr std::uint64_t kMemoryPlaceSite = 0x4C91E07B25D3A86F;

class MemoryArchivePlace final : public AppBackup::SimpleArchivePlaceBase {
 public:
  using Bytes = std::vector<std::uint8_t>;

  MemoryArchivePlace() : SimpleArchivePlaceBase({}) {}

  // Stores a new vector and swaps the map's pointer to it instead of changing bytes in place. A
  // file opened earlier shares the old vector and goes on reading the old content, while later
  // opens see the new one.
  void Put(const std::u16string& name, Bytes bytes) {
    std::lock_guard lock(mutex_);
    files_[name] = std::make_shared<const Bytes>(std::move(bytes));
  }
  // Drops only the content. Files already open keep their bytes through their own pointer, and the
  // name's open and read counts and its failing setting stay as they were.
  void Remove(const std::u16string& name) {
    std::lock_guard lock(mutex_);
    files_.erase(name);
  }
  // Opens of `name` fail with 0x40001 while set.
  void FailOpens(const std::u16string& name, bool fail) {
    std::lock_guard lock(mutex_);
    if (fail) {
      failing_[name] = true;
    } else {
      // OpenForRead tests whether the key is present, not its value, so the entry has to be
      // erased; storing false would keep the opens failing.
      failing_.erase(name);
    }
  }
  int Opens(const std::u16string& name) {
    std::lock_guard lock(mutex_);
    // A name never opened gets an entry of 0 here, which does no harm because existence is judged
    // by files_ alone.
    return opens_[name];
  }
  // Read calls made through every file opened for `name`.
  int Reads(const std::u16string& name) {
    std::lock_guard lock(mutex_);
    // The lock covers the map lookup only. Open files raise the count without taking it, so the
    // result is a snapshot while reads are running.
    return *Counter(name);
  }
  void SetBackupsAccessor(std::shared_ptr<AppBackup::BackupsAccessor> accessor) {
    std::lock_guard lock(mutex_);
    backups_ = std::move(accessor);
  }

  std::u16string GetUri() override { return u"memory:"; }
  std::uint32_t GetPlaceFlags() override { return 0; }
  std::unique_ptr<ri_file> OpenForRead(const std::u16string& name, std::uint32_t) override {
    std::lock_guard lock(mutex_);
    // Counted before either check, so refused opens count too: two opens of a failing name give
    // Opens 2 and Reads 0.
    ++opens_[name];
    // Tested before the lookup, so a name that is both failing and absent reports kFileReadError,
    // not kFileNotFound.
    if (failing_.count(name) != 0) {
      throw MakeFileError(TARVO_ERROR_SITE(kMemoryPlaceSite), kFileReadError);
    }
    const auto found = files_.find(name);
    if (found == files_.end()) {
      throw MakeFileError(TARVO_ERROR_SITE(kMemoryPlaceSite), kFileNotFound);
    }
    // The file shares ownership of the bytes and of the counter and holds no reference to the
    // place, so it needs no lock to read and may outlive the place.
    return std::make_unique<File>(found->second, Counter(name));
  }
  std::unique_ptr<rio_file> OpenForWrite(const std::u16string&, std::uint32_t) override {
    NotSupported();
  }
  std::unique_ptr<rio_file> OpenForReadWrite(const std::u16string&, std::uint32_t) override {
    NotSupported();
  }
  void Rename(const std::u16string&, const std::u16string&) override { NotSupported(); }
  Common::Error CheckDataIntegrity(const std::u16string&) override { return Common::Error(); }
  bool DoesExist(const std::u16string& name) override {
    std::lock_guard lock(mutex_);
    // The failing setting is not consulted: a name whose opens fail still exists and still has a
    // size.
    return files_.count(name) != 0;
  }
  void Delete(const std::u16string&) override { NotSupported(); }
  bool DeleteAll() override { NotSupported(); }
  std::uint64_t GetSize() override {
    std::lock_guard lock(mutex_);
    std::uint64_t total = 0;
    for (const auto& [name, bytes] : files_) total += bytes->size();
    return total;
  }
  std::uint64_t GetSize(const std::u16string& name) override {
    std::lock_guard lock(mutex_);
    const auto found = files_.find(name);
    if (found == files_.end()) {
      throw MakeFileError(TARVO_ERROR_SITE(kMemoryPlaceSite), kFileNotFound);
    }
    return found->second->size();
  }
  std::shared_ptr<AppBackup::BackupsAccessor> GetBackupsAccessor() override {
    std::lock_guard lock(mutex_);
    return backups_;
  }
  std::shared_ptr<AppBackup::DeletionCoordinator> GetDeletionCoordinator() override {
    return AppBackup::CreateNullDeletionCoordinator();
  }
  std::unique_ptr<AppBackup::TapeSliceEnumerator> GetTapeSliceEnumerator() override {
    NotSupported();
  }
  void Commit(const Core::Optional<Common::Guid>&, bool) override {}
  void Close() override {}
  std::shared_ptr<AppBackup::ArchiveLocation> GetLocation() override { return nullptr; }
  std::uint32_t GetPlaceKind() override { return 0; }

 private:
  // One open of one name. Its position is a plain integer without a lock, so a single file must
  // not be used from several threads at once; separate files of the same name may be.
  class File final : public ri_file {
   public:
    File(std::shared_ptr<const Bytes> bytes, std::shared_ptr<std::atomic<int>> reads)
        : bytes_(std::move(bytes)), reads_(std::move(reads)) {}
    void Read(void* buffer, uint32_t size, uint32_t* done) override {
      *done = 0;
      // An error left by a refused seek is sticky: later reads deliver 0 bytes and are not
      // counted.
      if (HasError()) return;
      ++*reads_;
      // The comparison keeps the unsigned subtraction from wrapping when the position lies past
      // the end. With 10 bytes and position 8, a read of 4 finds 2 left, delivers 2 and moves to
      // 10; the next read delivers 0, yet is counted.
      const std::uint64_t left = position_ < bytes_->size() ? bytes_->size() - position_ : 0;
      const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, left));
      // An empty vector may return a null data pointer, which memcpy must not be given even for
      // zero bytes.
      if (count != 0) std::memcpy(buffer, bytes_->data() + position_, count);
      position_ += count;
      *done = count;
    }
    uint64_t GetSize() override { return bytes_->size(); }
    uint64_t Seek(uint64_t position) override { return MoveTo(position); }
    uint64_t SeekRel(int64_t distance) override {
      // The cast makes a negative distance wrap modulo 2^64, so the addition subtracts: from 10, a
      // distance of -4 gives 6. From 2 it gives 2^64 - 2, which MoveTo refuses.
      return MoveTo(position_ + static_cast<std::uint64_t>(distance));
    }
    uint64_t SeekEnd(int64_t distance) override {
      return MoveTo(bytes_->size() + static_cast<std::uint64_t>(distance));
    }

   private:
    // Positions past the end are allowed, positions before the start (seen as huge) are not.
    uint64_t MoveTo(std::uint64_t position) {
      // 0 is also a valid position, so a caller has to check for an error to tell a refused seek
      // from one to the start.
      if (HasError()) return 0;
      // A position before the start has wrapped to just under 2^64 and so exceeds this bound. The
      // refused seek leaves position_ unchanged.
      if (position > (std::uint64_t{1} << 62)) {
        error_ = MakeFileError(TARVO_ERROR_SITE(kMemoryPlaceSite), kFileSeekError);
        return 0;
      }
      return position_ = position;
    }

    std::shared_ptr<const Bytes> bytes_;
    std::shared_ptr<std::atomic<int>> reads_;
    std::uint64_t position_ = 0;
  };

  // Being noreturn lets the overrides that return a value end with this call and no return
  // statement.
  [[noreturn]] static void NotSupported() {
    AppBackup::ThrowOperationNotSupported(TARVO_ERROR_SITE(kMemoryPlaceSite));
  }
  // Call with mutex_ held; it is not recursive, so this must not lock it again. The first request
  // for a name, from Reads or from an open, creates the counter, and every later file of that name
  // shares it.
  std::shared_ptr<std::atomic<int>> Counter(const std::u16string& name) {
    auto& counter = reads_[name];
    if (counter == nullptr) counter = std::make_shared<std::atomic<int>>(0);
    return counter;
  }

  // Guards the maps and the accessor below. The byte vectors need no guard because they are const,
  // nor do the counts, which are atomic.
  std::mutex mutex_;
  std::map<std::u16string, std::shared_ptr<const Bytes>> files_;
  std::map<std::u16string, bool> failing_;
  std::map<std::u16string, int> opens_;
  std::map<std::u16string, std::shared_ptr<std::atomic<int>>> reads_;
  std::shared_ptr<AppBackup::BackupsAccessor> backups_;
};

}  // namespace session_testing
