/*
 * Appends blob bytes to the files of one bunch and reads ranges of them back, opening each file
 * once and keeping its handle. The writer tracks where each file ends: it measures the size on
 * opening and adds every completed append, so placing the next bytes needs no query. The reader
 * shares one handle per file between its callers, so a seek and the read after it run under one
 * lock. Both sides derive names through the same functor, so what was written under a key and
 * bunch id is found again under them.
 */
#include "plugin/storage/ranked/internal/blob_files.h"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include "plugin/file/model/file_errors.h"
#include "plugin/file/model/file_object.h"
#include "plugin/file/operations/checked_operations.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/text/buffer.h"
#include "plugin/items/lazy_values.h"
#include "plugin/items/storage_object_names.h"
#include "plugin/places/archive_place.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0x3D6F92A18C07E4B5;
constexpr std::uint32_t kBlobOpenFlags = 1;
constexpr std::uint32_t kInvalidFileErrorCode = 0x15D0130;

struct BunchFileName {
  std::uint64_t bunch_id;
  std::u16string operator()(const std::u16string& key) const { return GetBunchName(bunch_id, key); }
};
using NameCache = Detail::CachingFactory<std::u16string, std::u16string, BunchFileName>;

// Writes all of `size` bytes in as many calls as a 32-bit count needs; stops at the first call
// that leaves an error or takes less than offered (then the slot holds 0x40004).
void WriteWhole(o_file& file, const std::uint8_t* data, std::uint64_t size) {
  // The body runs once even for size 0: the file gets one write of no bytes, `done < chunk` is 0 <
  // 0, and the loop ends.
  do {
    // For 5368709120 bytes the first chunk is 4294967295 and the second the remaining 1073741825.
    const std::uint32_t chunk = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(size, std::numeric_limits<std::uint32_t>::max()));
    std::uint32_t done = 0;
    file.Write(data, chunk, &done);
    // The file's own error is looked at first, so the short-write error below never replaces it.
    if (file.HasError()) return;
    if (done < chunk) {
      SetFileObjectError(file, MakeShortWriteError());
      return;
    }
    data += chunk;
    size -= chunk;
  } while (size > 0);
}

class MultiFilePositionalWriter final : public PositionalWriter {
 public:
  MultiFilePositionalWriter(std::shared_ptr<ArchivePlace> place, std::uint64_t bunch_id)
      : place_(std::move(place)), names_(BunchFileName{bunch_id}) {}

  ByteRange GetStream(const std::u16string& key, const Buffer& data) override {
    const std::lock_guard<std::mutex> guard(lock_);
    const std::u16string& name = names_.GetValue(key);
    OpenFile& entry = FindOrOpen(name);
    const ByteRange range{entry.size, data.GetDataSize()};
    // `WriteWhole` does not throw for a failed write but leaves the error in the file's slot,
    // which has to be asked before the size is advanced.
    WriteWhole(*entry.file, static_cast<const std::uint8_t*>(data.GetData()), range.size);
    if (entry.file->HasError()) {
      // Part of the bytes may have landed: the next append measures the file's end anew instead
      // of trusting a size that no longer matches it.
      const Common::Error error = TakeFileObjectError(*entry.file);
      // Erasing destroys the file, so its error had to be taken out first. `name` refers to the
      // name cache, not to the map's key, and stays valid.
      files_.erase(name);
      throw error;
    }
    // Advanced only after a complete write. With 100 bytes in the file, an append of 40 returns
    // {100, 40} and leaves 140 here.
    entry.size += range.size;
    return range;
  }

  void Close() override {
    const std::lock_guard<std::mutex> guard(lock_);
    for (auto& [name, entry] : files_) CheckedFlush(TARVO_ERROR_SITE(kSiteConstant), *entry.file);
    // Appending stays possible: the next append opens its file again and measures the end anew.
    files_.clear();
  }

 private:
  struct OpenFile {
    std::unique_ptr<rio_file> file;
    std::uint64_t size = 0;  // where the next append lands
  };

  // A null from the first open leads to `OpenForWrite`, with appends starting at 0. The entry is
  // registered only once the file is open and measured, so a failure leaves nothing behind.
  OpenFile& FindOrOpen(const std::u16string& name) {
    const auto found = files_.find(name);
    if (found != files_.end()) return found->second;
    std::unique_ptr<rio_file> file = place_->OpenForReadWrite(name, kBlobOpenFlags);
    std::uint64_t size = 0;
    if (file) {
      size = file->SeekEnd(0);
      if (file->HasError()) {
        Common::Error error =
            InitErrorWithMessage(TARVO_ERROR_SITE(kSiteConstant), kInvalidFileErrorCode,
                                 GetMessageText(kMsgInvalidFileDetected));
        throw SetErrorCause(error, TakeFileObjectError(*file));
      }
    } else {
      file = place_->OpenForWrite(name, kBlobOpenFlags);
    }
    return files_.emplace(name, OpenFile{std::move(file), size}).first->second;
  }

  const std::shared_ptr<ArchivePlace> place_;
  std::mutex lock_;  // guards the members below
  NameCache names_;
  std::map<std::u16string, OpenFile> files_;
};

struct PlaceFileOpener {
  std::shared_ptr<ArchivePlace> place;
  std::shared_ptr<ri_file> operator()(const std::u16string& name) const {
    return place->OpenForRead(name, kBlobOpenFlags);
  }
};

class MultiFilePositionalReader final : public PositionalReader {
 public:
  MultiFilePositionalReader(std::shared_ptr<ArchivePlace> place, std::uint64_t bunch_id)
      : files_(PlaceFileOpener{std::move(place)}), names_(BunchFileName{bunch_id}) {}

  std::unique_ptr<Buffer> ReadBlock(const std::u16string& key, const ByteRange& range) override {
    const std::lock_guard<std::mutex> guard(lock_);
    const std::shared_ptr<ri_file> file = files_.GetValue(names_.GetValue(key));
    CheckedSeek(TARVO_ERROR_SITE(kSiteConstant), *file, range.position);
    std::unique_ptr<Buffer> buffer = CreateUninitializedBuffer(range.size);
    const std::uint32_t done =
        CheckedReadUpTo(TARVO_ERROR_SITE(kSiteConstant), *file, buffer->GetData(),
                        static_cast<std::uint32_t>(range.size));
    // A read that ends early is no error here: if 100 bytes were asked and 30 came, the caller
    // gets a buffer of 30 and must compare sizes itself.
    if (done == range.size) return buffer;
    PointerVariant<Buffer> whole = PointerVariant<Buffer>::Owned(std::move(buffer));
    return CreateBufferRegion(whole, done);
  }

  std::uint64_t GetSize(const std::u16string& key) override {
    const std::lock_guard<std::mutex> guard(lock_);
    const std::shared_ptr<ri_file> file = files_.GetValue(names_.GetValue(key));
    const std::uint64_t size = file->GetSize();
    if (file->HasError()) throw TakeFileObjectError(*file);
    return size;
  }

 private:
  std::mutex lock_;  // guards both caches and the seek-then-read pairs
  Detail::CachingFactory<std::u16string, std::shared_ptr<ri_file>, PlaceFileOpener> files_;
  NameCache names_;
};

}  // namespace

std::unique_ptr<PositionalWriter> CreateMultiFilePositionalWriter(
    std::shared_ptr<ArchivePlace> place, std::uint64_t bunch_id) {
  return std::make_unique<MultiFilePositionalWriter>(std::move(place), bunch_id);
}

std::unique_ptr<PositionalReader> CreateMultiFilePositionalReader(
    std::shared_ptr<ArchivePlace> place, std::uint64_t bunch_id) {
  return std::make_unique<MultiFilePositionalReader>(std::move(place), bunch_id);
}

}  // namespace AppBackup
