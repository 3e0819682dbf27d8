/*
 * Stores byte values under their MD5 digest and moves them to and from a file as length-prefixed
 * entries. `AddValue` puts a new value both in the map and in the pending list; `Save` writes only
 * that list, and `Load` rebuilds the map by digesting each value read. `PutValue`, `CopyTo` and
 * `Load` bypass the pending list, so what they bring in is not written by a later `Save` of the
 * same storage.
 */
#include "plugin/archive/block/key_value_storage.h"

#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/block/output_streams.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/system/little_endian.h"
#include "plugin/foundation/text/md5.h"

namespace ArchiveApi {
namespace {

constexpr uint64_t kSiteConstant = 0x48C2E7B19F036D5A;

// Writes all `size` bytes or stores and throws the file's error (0x40004 for a short write).
void WriteAll(o_file& file, const void* bytes, uint32_t size) {
  // Starts at 0 so that a write that reports no count is taken as short.
  uint32_t done = 0;
  file.Write(bytes, size, &done);
  if (done == size && !file.HasError()) return;
  // An error the file already carries is kept; only a short write without one becomes disk full.
  if (!file.HasError()) {
    SetFileObjectError(
        file, MakeFileError(TARVO_ERROR_SITE_AT(kSiteConstant, "Write", 1), kFileDiskFull));
  }
  throw file.GetError();
}

// Reads up to `size` bytes; the count read. The file's error is thrown.
uint32_t ReadSome(i_file& file, void* bytes, uint32_t size) {
  // A short count is no error here: `Load` uses it to recognise the end of the data.
  uint32_t done = 0;
  file.Read(bytes, size, &done);
  ThrowIfError(file.GetError());
  return done;
}

}  // namespace

KeyTypes::Key DigestKey(const KeyTypes::Value& value) {
  Md5Context context;
  Md5Init(context);
  Md5Update(context, value.data(), value.size());
  uint8_t digest[kMd5DigestBytes];
  Md5Final(digest, context);
  KeyTypes::Key key;
  std::copy(std::begin(digest), std::end(digest), key.begin());
  return key;
}

KeyTypes::Key SerializableOptimizedKeyValueStorage::AddValue(const Value& value) {
  // A longer value would wrap its u16 length and the record would misparse on reading.
  if (value.size() > kMaxStoredValueBytes) {
    throw MakeBlockTooBigError(TARVO_ERROR_SITE(kSiteConstant),
                               static_cast<uint32_t>(std::min<size_t>(value.size(), UINT32_MAX)));
  }
  const Key key = DigestKey(value);
  // Only a value new to the map becomes pending, so one that was loaded or added before is not
  // written twice.
  if (values_.emplace(key, value).second) {
    pending_.push_back(value);
    // Counts value bytes only, without the two length bytes of each entry.
    pending_size_ += value.size();
  }
  return key;
}

bool SerializableOptimizedKeyValueStorage::PutValue(const Key& key, const Value& value) {
  return values_.emplace(key, value).second;
}

void SerializableOptimizedKeyValueStorage::CopyTo(KeyValueStorageOut& other) {
  for (const auto& [key, value] : values_) other.PutValue(key, value);
}

bool SerializableOptimizedKeyValueStorage::GetValue(const Key& key, Value& value) {
  const auto found = values_.find(key);
  if (found == values_.end()) return false;
  value = found->second;
  return true;
}

void SerializableOptimizedKeyValueStorage::Load(i_file& file) {
  while (true) {
    uint8_t length[2];
    // Covers both a clean end (0 bytes) and a length cut in half (1 byte).
    if (ReadSome(file, length, 2) < 2) return;
    Value value(GetLittleEndian<uint16_t>(length));
    // A zero length reads nothing, passes the test as 0 < 0 is false, and stores an empty value.
    if (ReadSome(file, value.data(), static_cast<uint32_t>(value.size())) < value.size()) return;
    // `std::move` is only a cast; the bytes move inside `emplace`, after the digest has been
    // computed.
    values_.emplace(DigestKey(value), std::move(value));
  }
}

void SerializableOptimizedKeyValueStorage::Save(o_file& file) {
  for (const Value& value : pending_) {
    uint8_t length[2];
    PutLittleEndian(length, value.size(), 2);
    WriteAll(file, length, 2);
    WriteAll(file, value.data(), static_cast<uint32_t>(value.size()));
  }
  // Reached only when every write succeeded. A throw leaves the whole list pending, including
  // values already written.
  pending_.clear();
  pending_size_ = 0;
}

void SerializableOptimizedKeyValueStorage::DropPending() {
  // Pending values are exactly those `AddValue` inserted itself, so erasing them cannot remove a
  // loaded entry.
  for (const Value& value : pending_) values_.erase(DigestKey(value));
  pending_.clear();
  pending_size_ = 0;
}

// `done` is written without a check and must not be null.
void RandomAccessStreamToOFile::Write(const void* buffer, uint32_t size, uint32_t* done) {
  *done = stream_.Write(buffer, size);
}

}  // namespace ArchiveApi
