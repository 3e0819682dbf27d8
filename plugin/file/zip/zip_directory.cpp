/*
 * Presents a zip archive inside a random-access file as a flat, read-only directory. Construction
 * finds the end record, loads the whole central directory into `ZipState` and checks it; after
 * that the buffer does not change. Iterators, identifiers and open entries point straight into it
 * and hold the state by `std::shared_ptr`, so they can outlive the directory. An entry takes its
 * sizes and CRC from the central record, checks the local header, and then reads through the
 * shared source under the lock. Each object reports failures in its own slot.
 */
#include "plugin/file/zip/zip_directory.h"

#include <zlib.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "plugin/file/model/file_errors.h"
#include "plugin/file/zip/internal/exact_read.h"
#include "plugin/file/zip/internal/zip_site.h"
#include "plugin/file/zip/zip_location.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/system/little_endian.h"

namespace {

// Central directory record: 46 fixed bytes, then name, extra field and comment.
constexpr uint32_t kCentralRecordBytes = 46;
// Offsets from the start of a central record; the numbers are stored little-endian.
constexpr uint32_t kCentralMethod = 10;
constexpr uint32_t kCentralCrc = 16;
constexpr uint32_t kCentralCompressedSize = 20;
constexpr uint32_t kCentralSize = 24;
constexpr uint32_t kCentralNameLength = 28;
constexpr uint32_t kCentralExtraLength = 30;
constexpr uint32_t kCentralCommentLength = 32;
constexpr uint32_t kCentralLocalOffset = 42;

// Local file header: 30 fixed bytes, then name and extra field.
constexpr uint32_t kLocalHeaderBytes = 30;
// In the file these are the bytes 'P', 'K', 3, 4.
constexpr uint32_t kLocalSignature = 0x04034B50;
constexpr uint32_t kLocalFlags = 6;
constexpr uint32_t kLocalMethod = 8;
constexpr uint32_t kLocalCrc = 14;
constexpr uint32_t kLocalCompressedSize = 18;
constexpr uint32_t kLocalSize = 22;
constexpr uint32_t kLocalNameLength = 26;
constexpr uint32_t kLocalExtraLength = 28;
// When set, the CRC and sizes come after the data, so those fields of the local header cannot be
// relied on.
constexpr uint16_t kFlagDataDescriptor = 1 << 3;

constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;
constexpr uint32_t kInflateInputBytes = 32768;

// End record fields.
constexpr uint32_t kEndDisk = 4;
constexpr uint32_t kEndCentralDisk = 6;
constexpr uint32_t kEndDiskRecords = 8;
constexpr uint32_t kEndRecords = 10;
constexpr uint32_t kEndCentralBytes = 12;
constexpr uint32_t kEndCentralOffset = 16;

// Takes the error out of the source and attaches it as the cause. This also empties the source's
// slot, without which every other entry on the same source would fail too.
Common::Error ReadFailure(const Common::LineTag& site, ri_file& source) {
  Common::Error error = MakeFileError(site, kFileReadError);
  return SetErrorCause(error, TakeFileObjectError(source));
}

// The 46 fixed bytes must be present before this is called, as it reads the lengths from them. A
// name of 5 and an extra field of 4 bytes give 55; the largest possible sum, 196651, is far from
// overflowing.
uint32_t RecordBytes(const uint8_t* record) {
  return kCentralRecordBytes + GetLittleEndian<uint16_t>(record + kCentralNameLength) +
         GetLittleEndian<uint16_t>(record + kCentralExtraLength) +
         GetLittleEndian<uint16_t>(record + kCentralCommentLength);
}

// What a directory, its copies, iterators and open entries share.
struct ZipState {
  explicit ZipState(std::unique_ptr<ri_file> file) : source(std::move(file)) {}

  std::unique_ptr<ri_file> source;
  uint64_t base = 0;  // archive start in the source; stored offsets are relative to it
  uint32_t entry_count = 0;
  std::vector<uint8_t> central;  // empty when it could not be read
  std::recursive_mutex lock;     // the source's position
};

// Names a record by its address in the central directory, with the number of records left from
// there so that an iterator can be started again at the same place.
class ZipIdentifier final : public file_identifier {
 public:
  ZipIdentifier(std::shared_ptr<ZipState> state, const uint8_t* record, uint32_t remaining)
      : state_(std::move(state)), record_(record), remaining_(remaining) {}
  file_identifier* Clone() const override { return new ZipIdentifier(state_, record_, remaining_); }

  const uint8_t* record() const { return record_; }
  uint32_t remaining() const { return remaining_; }

 private:
  std::shared_ptr<ZipState> state_;
  const uint8_t* record_;
  uint32_t remaining_;
};

// Stands on a valid record from construction on, so the count passed in must be at least 1. When
// `Next` fails at the end, the iterator stays on the last record.
class ZipIterator final : public i_dir::iterator {
 public:
  ZipIterator(std::shared_ptr<ZipState> state, const uint8_t* record, uint32_t remaining)
      : state_(std::move(state)), record_(record), remaining_(remaining) {
    TakeName();
  }

  void Next() override {
    if (HasError()) return;
    // The current record is included in the count: with 3 records it goes 3, 2, 1, and the next
    // call reports the end.
    if (remaining_ < 2) {
      error_ = MakeFileError(ZIP_SITE("Next", 584), kFileEndReached);
      return;
    }
    --remaining_;
    // The length comes from the record being left, so the pointer moves before the new name is
    // taken.
    record_ += RecordBytes(record_);
    TakeName();
  }
  file_identifier* GetIdentifier() override {
    return new ZipIdentifier(state_, record_, remaining_);
  }
  const char16_t* GetName() override { return name_.c_str(); }
  uint64_t GetSize() override { return GetLittleEndian<uint32_t>(record_ + kCentralSize); }
  uint64_t GetAllocatedSize() override {
    return GetLittleEndian<uint32_t>(record_ + kCentralCompressedSize);
  }
  uint32_t GetType() override { return kEntryRegular; }

  const uint8_t* record() const { return record_; }

 private:
  // Names are widened byte by byte: the archive's UTF-8 flag is not consulted.
  void TakeName() {
    const uint8_t* name = record_ + kCentralRecordBytes;
    // A two-byte UTF-8 letter therefore becomes two characters of the name.
    name_.assign(name, name + GetLittleEndian<uint16_t>(record_ + kCentralNameLength));
  }

  std::shared_ptr<ZipState> state_;
  const uint8_t* record_;
  uint32_t remaining_;  // records from this one to the end, this one included
  std::u16string name_;
};

// One entry opened for reading.
class FileInZip final : public si_file {
 public:
  FileInZip(std::shared_ptr<ZipState> state, const uint8_t* record);
  ~FileInZip() override {
    // Only a successful `inflateInit2` leaves something to free.
    if (inflating_) inflateEnd(&inflater_);
  }
  // The `z_stream` owns memory that the destructor releases, so a copy would release it twice.
  FileInZip(const FileInZip&) = delete;
  FileInZip& operator=(const FileInZip&) = delete;

  void Read(void* buffer, uint32_t size, uint32_t* done) override;
  void Rewind() override {
    // An error that is already pending is kept.
    if (!HasError()) error_ = MakeNotSupportedError(ZIP_SITE("Rewind", 160));
  }
  uint64_t GetSize() override { return GetLittleEndian<uint32_t>(record_ + kCentralSize); }

 private:
  void ReadLocalHeader();
  uint32_t ReadStored(uint8_t* buffer, uint32_t size);
  uint32_t ReadDeflated(uint8_t* buffer, uint32_t size);

  std::shared_ptr<ZipState> state_;
  const uint8_t* record_;
  // Position in the source of the next byte to fetch. Each entry keeps its own, because other
  // entries move the source between two reads.
  uint64_t data_position_ = 0;
  uint32_t crc_ = 0;  // over every byte delivered so far
  // Bytes of the entry not yet fetched from the source; for deflated data this runs ahead of what
  // has been delivered.
  uint32_t compressed_left_;
  // Bytes still owed to the caller.
  uint32_t uncompressed_left_;
  // Zeroed, so zlib uses its default allocator and starts without input.
  z_stream inflater_{};
  bool inflating_ = false;
  std::vector<uint8_t> input_;
};

FileInZip::FileInZip(std::shared_ptr<ZipState> state, const uint8_t* record)
    : state_(std::move(state)),
      record_(record),
      compressed_left_(GetLittleEndian<uint32_t>(record + kCentralCompressedSize)),
      uncompressed_left_(GetLittleEndian<uint32_t>(record + kCentralSize)) {
  ReadLocalHeader();
  // Stored entries need neither the input buffer nor the inflater. After a failure the object
  // still exists, with the error in its slot.
  if (HasError() || GetLittleEndian<uint16_t>(record_ + kCentralMethod) != kMethodDeflated) return;
  try {
    input_.resize(kInflateInputBytes);
  } catch (const std::bad_alloc&) {
    error_ = MakeFileError(ZIP_SITE("file_in_zip", 182), kFileNoMemory);
    return;
  }
  // A negative window size selects raw deflate data, which is what zip holds: there is no zlib
  // header or checksum, and `Read` does the CRC check itself.
  if (inflateInit2(&inflater_, -MAX_WBITS) != Z_OK) {
    error_ = MakeFileError(ZIP_SITE("file_in_zip", 182), kFileNoMemory);
    return;
  }
  inflating_ = true;
}

void FileInZip::ReadLocalHeader() {
  const uint16_t method = GetLittleEndian<uint16_t>(record_ + kCentralMethod);
  // Other methods are refused before the source is touched.
  if (method != kMethodStored && method != kMethodDeflated) {
    error_ = MakeNotSupportedError(ZIP_SITE("ReadLocalHeader", 198));
    return;
  }
  // Added in 64 bits, so an archive deep inside a large file does not wrap around.
  const uint64_t position = state_->base + GetLittleEndian<uint32_t>(record_ + kCentralLocalOffset);
  // Held from the seek to the end of the read; another entry could otherwise move the source in
  // between.
  std::lock_guard<std::recursive_mutex> guard(state_->lock);
  ri_file& source = *state_->source;
  uint8_t header[kLocalHeaderBytes];
  // The result needs no check: with an error in the source's slot `ReadExactly` reads nothing and
  // returns false.
  source.Seek(position);
  if (!ReadExactly(source, header, sizeof header)) {
    error_ = ReadFailure(ZIP_SITE("ReadLocalHeader", 205), source);
    return;
  }
  const bool sizes_follow =
      (GetLittleEndian<uint16_t>(header + kLocalFlags) & kFlagDataDescriptor) != 0;
  // The local header has to agree with the central record. The method must match in each case, the
  // CRC and both sizes only when they do not follow the data.
  if (GetLittleEndian<uint32_t>(header) != kLocalSignature ||
      GetLittleEndian<uint16_t>(header + kLocalMethod) != method ||
      (!sizes_follow && (GetLittleEndian<uint32_t>(header + kLocalCrc) !=
                             GetLittleEndian<uint32_t>(record_ + kCentralCrc) ||
                         GetLittleEndian<uint32_t>(header + kLocalCompressedSize) !=
                             GetLittleEndian<uint32_t>(record_ + kCentralCompressedSize) ||
                         GetLittleEndian<uint32_t>(header + kLocalSize) !=
                             GetLittleEndian<uint32_t>(record_ + kCentralSize)))) {
    error_ = MakeFileError(ZIP_SITE("ReadLocalHeader", 215), kFileCorrupted);
    return;
  }
  // The lengths come from the local header, as its extra field may differ from the central one. A
  // header at 64 with a 5-byte name and 4 extra bytes puts the data at 103.
  data_position_ = position + kLocalHeaderBytes +
                   GetLittleEndian<uint16_t>(header + kLocalNameLength) +
                   GetLittleEndian<uint16_t>(header + kLocalExtraLength);
}

void FileInZip::Read(void* buffer, uint32_t size, uint32_t* done) {
  *done = 0;
  // Asking for 0 bytes does nothing, so it does not trigger the CRC check at the end either.
  if (size == 0 || HasError()) return;
  std::lock_guard<std::recursive_mutex> guard(state_->lock);
  // The CRC is compared by the read after the last byte, so a caller has to read on until it gets
  // 0 bytes to learn of a mismatch. An empty entry has a running CRC of 0.
  if (uncompressed_left_ == 0) {
    if (crc_ != GetLittleEndian<uint32_t>(record_ + kCentralCrc)) {
      error_ = MakeFileError(ZIP_SITE("Read", 82), kFileCorrupted);
    }
    return;
  }
  // Reading a 10-byte entry in pieces of 8 gives 8, then 2, then 0 together with the CRC check.
  size = std::min(size, uncompressed_left_);
  auto* bytes = static_cast<uint8_t*>(buffer);
  const uint32_t count = GetLittleEndian<uint16_t>(record_ + kCentralMethod) == kMethodStored
                             ? ReadStored(bytes, size)
                             : ReadDeflated(bytes, size);
  uncompressed_left_ -= count;
  // Deflated bytes produced before a source error are still counted and delivered, with the error
  // in the slot.
  if (count > 0) {
    crc_ = static_cast<uint32_t>(crc32(crc_, bytes, count));
  } else if (!HasError()) {
    // Bytes are still owed here, so getting none without an error means that the data ended early
    // or is damaged.
    error_ = MakeFileError(ZIP_SITE("Read", 141), kFileCorrupted);
  }
  *done = count;
}

uint32_t FileInZip::ReadStored(uint8_t* buffer, uint32_t size) {
  ri_file& source = *state_->source;
  source.Seek(data_position_);
  // Never reads past the entry: if the compressed size is smaller than the stated size, the count
  // drops to 0 and `Read` reports corruption.
  const uint32_t count = ReadUpTo(source, buffer, std::min(size, compressed_left_));
  // Bytes that arrived before the error are dropped and the counters stay unchanged.
  if (source.HasError()) {
    error_ = ReadFailure(ZIP_SITE("Read", 129), source);
    return 0;
  }
  data_position_ += count;
  compressed_left_ -= count;
  return count;
}

uint32_t FileInZip::ReadDeflated(uint8_t* buffer, uint32_t size) {
  ri_file& source = *state_->source;
  inflater_.next_out = buffer;
  inflater_.avail_out = size;
  int status = Z_OK;
  do {
    // Refills only when zlib has used up its input; leftovers from the previous call are consumed
    // first, since `next_in` still points at them.
    if (inflater_.avail_in == 0 && compressed_left_ != 0) {
      source.Seek(data_position_);
      const uint32_t count =
          ReadUpTo(source, input_.data(), std::min(compressed_left_, kInflateInputBytes));
      // `inflate` still runs once after this, without new input, and the loop then stops at
      // `HasError`.
      if (source.HasError()) {
        error_ = ReadFailure(ZIP_SITE("Read", 104), source);
      } else {
        inflater_.next_in = input_.data();
        inflater_.avail_in = count;
        data_position_ += count;
        compressed_left_ -= count;
      }
    }
    // Running out of input, damaged data and the end of the stream all give a status other than
    // `Z_OK` and end the loop. What was produced so far is returned; if a call produces nothing,
    // `Read` turns that into an error.
    status = inflate(&inflater_, Z_SYNC_FLUSH);
  } while (status == Z_OK && inflater_.avail_out != 0 && !HasError());
  return size - inflater_.avail_out;
}

// Lookup: ASCII letters match either case; "\" in the wanted name matches "/" in the stored one,
// and a stored "\" matches nothing.
bool NameMatches(const char16_t* wanted, const uint8_t* stored, uint32_t stored_length) {
  // Other values, such as bytes from 0x80 up, have to match exactly.
  auto upper = [](char16_t c) -> char16_t { return c >= u'a' && c <= u'z' ? c - 32 : c; };
  uint32_t i = 0;
  for (; wanted[i] != 0; ++i) {
    // Checked before `stored[i]` is read, because the stored name has no terminating zero and the
    // next field follows it directly.
    if (i == stored_length) return false;
    const char16_t w = wanted[i];
    const char16_t n = stored[i];
    if (w == u'\\') {
      if (n != u'/') return false;
    } else if (n == u'\\' || upper(w) != upper(n)) {
      return false;
    }
  }
  // A wanted name that is only the beginning of the stored one does not match. "DIR\a.txt" finds
  // "dir/A.TXT".
  return i == stored_length;
}

class ZipDirectory final : public si_dir {
 public:
  explicit ZipDirectory(std::unique_ptr<ri_file> source);
  // Makes a further directory over state that has already been read, so nothing is parsed again.
  ZipDirectory(std::shared_ptr<ZipState> state, const Common::Error& error)
      : state_(std::move(state)) {
    error_ = error;
  }

  si_file* OpenI(const char16_t* name, bool shared) override;
  si_file* OpenI(iterator* it, bool shared) override;
  si_file* OpenI(const file_identifier* id, bool shared) override;
  si_dir* OpenDir(const char16_t* name) override;
  si_dir* OpenDir(iterator*) override {
    error_ = MakeNotSupportedError(ZIP_SITE("OpenDir", 291));
    return nullptr;
  }
  si_dir* OpenDir(const file_identifier*) override {
    error_ = MakeNotSupportedError(ZIP_SITE("OpenDir", 297));
    return nullptr;
  }
  // The archive is flat: the whole path stays the name to look up.
  si_dir* OpenParentDir(const char16_t*&) override {
    // The copy gets the pending error before this slot is emptied, so the error moves to it.
    auto* copy = new ZipDirectory(state_, error_);
    error_ = Common::Error();
    return copy;
  }
  iterator* GetIterator() override;
  iterator* GetIterator(const char16_t* name) override;
  iterator* GetIterator(const file_identifier* id) override;
  iterator* GetSelfIterator() override {
    error_ = MakeNotSupportedError(ZIP_SITE("GetSelfIterator", 547));
    return nullptr;
  }
  // Compares the objects themselves: a copy over the same archive counts as different.
  int CompareDir(const i_dir* other) override { return other == this ? 0 : 2; }
  int CompareIdentifiers(const file_identifier* a, const file_identifier* b) override;

 private:
  void ReadCentralDirectory();
  bool CentralRecordsFit() const;
  si_file* OpenRecord(const uint8_t* record);

  std::shared_ptr<ZipState> state_;
};

ZipDirectory::ZipDirectory(std::unique_ptr<ri_file> source)
    : state_(std::make_shared<ZipState>(std::move(source))) {
  ReadCentralDirectory();
}

// Runs only during construction, while nothing else shares the state, so it does not take the
// lock.
void ZipDirectory::ReadCentralDirectory() {
  ri_file& source = *state_->source;
  const uint64_t end_position = SearchCentralDirInElf(source, error_);
  // 0 means that there is no end record to read; `central` then stays empty.
  if (end_position == 0) return;
  uint8_t end[kZipEndRecordBytes];
  source.Seek(end_position);
  if (!ReadExactly(source, end, sizeof end)) {
    error_ = ReadFailure(ZIP_SITE("zip_file_impl", 235), source);
    return;
  }
  const uint16_t records = GetLittleEndian<uint16_t>(end + kEndRecords);
  const uint32_t central_bytes = GetLittleEndian<uint32_t>(end + kEndCentralBytes);
  const uint32_t central_offset = GetLittleEndian<uint32_t>(end + kEndCentralOffset);
  // Accepts only an archive in one piece: both disk numbers are 0 and the record count of this
  // disk equals the total. An archive without entries is refused. The last condition is computed
  // in 64 bits and keeps the two subtractions below from going under 0.
  if (GetLittleEndian<uint16_t>(end + kEndDiskRecords) != records ||
      GetLittleEndian<uint16_t>(end + kEndDisk) != 0 ||
      GetLittleEndian<uint16_t>(end + kEndCentralDisk) != 0 || records == 0 ||
      end_position < uint64_t{central_offset} + central_bytes) {
    error_ = MakeFileError(ZIP_SITE("zip_file_impl", 244), kFileCorrupted);
    return;
  }
  state_->entry_count = records;
  const uint64_t central_start = end_position - central_bytes;
  // Stored offsets count from the archive's start, which need not be the file's start. With the
  // end record at 1064, 200 central bytes and a stored offset of 800, the central directory starts
  // at 864 and the base is 64.
  state_->base = central_start - central_offset;
  source.Seek(central_start);
  try {
    state_->central.resize(central_bytes);
  } catch (const std::bad_alloc&) {
    error_ = MakeFileError(ZIP_SITE("zip_file_impl", 250), kFileNoMemory);
    return;
  }
  if (!ReadExactly(source, state_->central.data(), central_bytes)) {
    // Emptied so that `GetIterator` refuses to work on a partly filled buffer.
    state_->central.clear();
    error_ = ReadFailure(ZIP_SITE("zip_file_impl", 258), source);
    return;
  }
  if (!CentralRecordsFit()) {
    state_->central.clear();
    error_ = MakeFileError(ZIP_SITE("zip_file_impl", 262), kFileCorrupted);
  }
}

// Every record the end record promises, with its three variable parts, lies inside the central
// directory read: lookups and iterators then never leave the buffer.
bool ZipDirectory::CentralRecordsFit() const {
  const std::vector<uint8_t>& central = state_->central;
  size_t at = 0;
  for (uint32_t i = 0; i < state_->entry_count; ++i) {
    // The fixed part is checked before `RecordBytes` reads lengths from it, and the whole record
    // after that. `at` never exceeds the size, so the subtraction cannot wrap; an empty buffer
    // fails here at the first record.
    if (central.size() - at < kCentralRecordBytes) return false;
    const uint32_t bytes = RecordBytes(central.data() + at);
    if (central.size() - at < bytes) return false;
    at += bytes;
  }
  return true;
}

// The result is not null even if the entry could not be opened: the failure is in the entry's
// slot, while this slot is emptied. `record` must point into this directory's own buffer.
si_file* ZipDirectory::OpenRecord(const uint8_t* record) {
  error_ = Common::Error();
  return new FileInZip(state_, record);
}

si_file* ZipDirectory::OpenI(const char16_t* name, bool) {
  // The iterator can go at the end of this call, since the entry keeps the record pointer and the
  // state.
  std::unique_ptr<iterator> found(GetIterator(name));
  if (found == nullptr) return nullptr;
  return OpenI(found.get(), false);
}

si_file* ZipDirectory::OpenI(iterator* it, bool) {
  auto* entry = dynamic_cast<ZipIterator*>(it);
  // The cast gives null for a null pointer and for an iterator of another kind. An iterator that
  // has run past the end is refused as well.
  if (entry == nullptr || entry->HasError()) {
    error_ = MakeFileError(ZIP_SITE("OpenI", 480), kFileOpenError);
    return nullptr;
  }
  return OpenRecord(entry->record());
}

si_file* ZipDirectory::OpenI(const file_identifier* id, bool) {
  const auto* entry = dynamic_cast<const ZipIdentifier*>(id);
  if (entry == nullptr) {
    error_ = MakeFileError(ZIP_SITE("OpenI", 499), kFileOpenError);
    return nullptr;
  }
  return OpenRecord(entry->record());
}

si_dir* ZipDirectory::OpenDir(const char16_t* name) {
  // "." is the only directory that can be opened, and it gives another object over the same
  // archive.
  if (name != nullptr && std::u16string_view(name) == u".") {
    const char16_t* path = name;
    return OpenParentDir(path);
  }
  error_ = MakeNotSupportedError(ZIP_SITE("OpenDir", 285));
  return nullptr;
}

i_dir::iterator* ZipDirectory::GetIterator() {
  // Also covers a directory whose construction failed.
  if (state_->central.empty()) {
    error_ = MakeFileError(ZIP_SITE("GetIterator", 507), kFileCorrupted);
    return nullptr;
  }
  error_ = Common::Error();
  return new ZipIterator(state_, state_->central.data(), state_->entry_count);
}

i_dir::iterator* ZipDirectory::GetIterator(const char16_t* name) {
  std::unique_ptr<iterator> it(GetIterator());
  if (it == nullptr) return nullptr;
  auto& entry = static_cast<ZipIterator&>(*it);
  // Walks the records in central order, so of two entries with matching names the first is found.
  // `name` has to end with a zero.
  while (!NameMatches(name, entry.record() + kCentralRecordBytes,
                      GetLittleEndian<uint16_t>(entry.record() + kCentralNameLength))) {
    entry.Next();
    if (entry.HasError()) {
      // A name that is not found is reported with the iterator's end error.
      error_ = TakeFileObjectError(entry);
      return nullptr;
    }
  }
  return it.release();
}

i_dir::iterator* ZipDirectory::GetIterator(const file_identifier* id) {
  const auto* entry = dynamic_cast<const ZipIdentifier*>(id);
  if (entry == nullptr) {
    error_ = MakeFileError(ZIP_SITE("GetIterator", 541), kFileNotFound);
    return nullptr;
  }
  error_ = Common::Error();
  // The stored count lets the new iterator go on to the same end as the one the identifier came
  // from.
  return new ZipIterator(state_, entry->record(), entry->remaining());
}

int ZipDirectory::CompareIdentifiers(const file_identifier* a, const file_identifier* b) {
  const auto* first = dynamic_cast<const ZipIdentifier*>(a);
  const auto* second = dynamic_cast<const ZipIdentifier*>(b);
  if (first == nullptr || second == nullptr) return 1;
  // Addresses are enough here, because copies of a directory share one buffer; null or foreign
  // identifiers have already compared as different.
  return first->record() == second->record() && first->remaining() == second->remaining() ? 0 : 1;
}

}  // namespace

std::unique_ptr<si_dir> OpenZipDirectory(std::unique_ptr<ri_file> source) {
  auto directory = std::make_unique<ZipDirectory>(std::move(source));
  // On failure the directory is destroyed along with the source and the error, and the caller gets
  // only null.
  if (directory->HasError()) return nullptr;
  return directory;
}
