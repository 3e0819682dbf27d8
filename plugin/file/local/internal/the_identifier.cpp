/*
 * Keeps an entry's name and raw bytes in one counted heap block, so that cloning an identifier
 * copies a pointer and not the data. The public constructor fills the block and nothing changes
 * its contents afterwards; clones and destructors touch just the count.
 */
#include "plugin/file/local/internal/the_identifier.h"

#include <cstring>
#include <new>
#include <string>

// One block: this header, the name with its zero unit, then the raw bytes.
struct the_identifier::Record {
  std::atomic<int32_t> references;
  const unsigned char* raw;  // null without raw bytes
  size_t raw_bytes;
  size_t name_units;  // without the zero unit

  const char16_t* Name() const { return reinterpret_cast<const char16_t*>(this + 1); }
};

the_identifier::the_identifier(Record* record) : record_(record) {}

the_identifier::the_identifier(const char16_t* name, const void* raw, size_t raw_bytes) {
  const size_t name_units = name == nullptr ? 0 : std::char_traits<char16_t>::length(name);
  if (name_units == 0 && raw_bytes == 0) {
    // Shared by every such identifier; its own reference keeps it alive until exit.
    static Record* const empty = [] {
      void* block = ::operator new(sizeof(Record) + sizeof(char16_t));
      auto* record = new (block) Record{{1}, nullptr, 0, 0};
      *reinterpret_cast<char16_t*>(record + 1) = 0;
      return record;
    }();
    empty->references.fetch_add(1);
    record_ = empty;
    return;
  }
  // The name "ab" with 3 raw bytes needs (2 + 1) * 2 = 6 bytes for the name and 3 after it, behind
  // the header. The raw bytes come last because they need no alignment.
  const size_t name_bytes = (name_units + 1) * sizeof(char16_t);
  void* block = ::operator new(sizeof(Record) + name_bytes + raw_bytes);
  record_ = new (block) Record{{1}, nullptr, raw_bytes, name_units};
  auto* name_copy = reinterpret_cast<char16_t*>(record_ + 1);
  if (name_units != 0) std::memcpy(name_copy, name, name_units * sizeof(char16_t));
  name_copy[name_units] = 0;
  if (raw_bytes != 0) {
    auto* raw_copy = reinterpret_cast<unsigned char*>(name_copy + name_units + 1);
    std::memcpy(raw_copy, raw, raw_bytes);
    record_->raw = raw_copy;
  }
}

the_identifier::~the_identifier() {
  // fetch_sub returns the count before the subtraction, so 1 means this was the last holder.
  if (record_->references.fetch_sub(1) == 1) {
    record_->~Record();
    ::operator delete(record_);
  }
}

file_identifier* the_identifier::Clone() const {
  auto* clone = new (std::nothrow) the_identifier(record_);
  // The private constructor does not count, so the reference is added here, and not when the
  // allocation failed.
  if (clone != nullptr) record_->references.fetch_add(1);
  return clone;
}

const char16_t* the_identifier::GetName() const { return record_->Name(); }
const unsigned char* the_identifier::GetRaw() const { return record_->raw; }
