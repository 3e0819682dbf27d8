// Key-value storages: opaque byte values stored once and found again by the MD5 digest of their
// bytes. `SerializableOptimizedKeyValueStorage` keeps every value it holds and, separately, the
// values added since its last `Save`, which it writes as entries {u16 length, bytes} (keys are not
// stored: a reader digests each value again). Values are at most 65,535 bytes. No lock: used by the
// thread that owns its archive. File errors of `Save` and `Load` are thrown.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "plugin/file/model/file_object.h"

namespace ArchiveApi {

class RandomOutputStream;

class KeyTypes {
 public:
  using Key = std::array<uint8_t, 16>;  // compared bytewise, unsigned
  using Value = std::vector<uint8_t>;
  virtual ~KeyTypes() = default;
};

class KeyValueStorageOut : public virtual KeyTypes {
 public:
  virtual Key AddValue(const Value& value) = 0;
  // Inserts under `key` when absent; true when inserted.
  virtual bool PutValue(const Key& key, const Value& value) = 0;
};

class KeyValueStorageIn : public virtual KeyTypes {
 public:
  // Replaces `value` and answers true when `key` is present.
  virtual bool GetValue(const Key& key, Value& value) = 0;
};

class Serializable {
 public:
  virtual ~Serializable() = default;
  virtual void Save(o_file& file) = 0;
  virtual void Load(i_file& file) = 0;
  virtual uint64_t GetPendingSize() = 0;
  virtual uint32_t GetSerializedSize() = 0;
};

class KeyValueStorage2 : public KeyValueStorageOut,
                         public KeyValueStorageIn,
                         public virtual Serializable {
 public:
  Key AddValue(const Value&) override { return {}; }
  virtual void CopyTo(KeyValueStorageOut&) {}
};

inline constexpr size_t kMaxStoredValueBytes = 0xFFFF;

class SerializableOptimizedKeyValueStorage : public KeyValueStorage2 {
 public:
  // Throws 0x1703F2 for a value longer than 65,535 bytes, whose length would not fit its entry.
  Key AddValue(const Value& value) override;
  bool PutValue(const Key& key, const Value& value) override;
  // Puts every entry into `other`, ascending by key; keys it holds keep their values.
  void CopyTo(KeyValueStorageOut& other) override;
  bool GetValue(const Key& key, Value& value) override;
  // Reads entries to the end of the data; a truncated last entry is dropped.
  void Load(i_file& file) override;
  // Writes the pending values in the order added, then forgets them; an error keeps them.
  void Save(o_file& file) override;
  // Forgets the values added since the last save, as if they had never been added: what it then
  // holds is what the saved records hold.
  void DropPending();
  uint64_t GetPendingSize() override { return pending_size_; }
  uint32_t GetSerializedSize() override { return static_cast<uint32_t>(pending_size_ + 8); }

 private:
  std::map<Key, Value> values_;
  std::deque<Value> pending_;
  uint64_t pending_size_ = 0;
};

// The MD5 digest of `value`: its key.
KeyTypes::Key DigestKey(const KeyTypes::Value& value);

// An `o_file` that appends to a random output stream; the stream's errors are thrown.
class RandomAccessStreamToOFile : public o_file {
 public:
  explicit RandomAccessStreamToOFile(RandomOutputStream& stream) : stream_(stream) {}
  void Write(const void* buffer, uint32_t size, uint32_t* done) override;

 private:
  RandomOutputStream& stream_;
};

}  // namespace ArchiveApi
