// The entry identity handed out by the local directory iterators: the entry's UTF-16 name and its
// raw bytes (the local iterators give the narrow name with its terminating zero), in one shared,
// immutable record. Clones share the record; the last one frees it. Thread-safe counting.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "plugin/file/model/dir_object.h"

class the_identifier : public file_identifier {
 public:
  // A null `name` counts as empty.
  the_identifier(const char16_t* name, const void* raw, size_t raw_bytes);
  ~the_identifier() override;
  the_identifier(const the_identifier&) = delete;
  the_identifier& operator=(const the_identifier&) = delete;

  file_identifier* Clone() const override;

  const char16_t* GetName() const;
  // Null when no raw bytes were given.
  const unsigned char* GetRaw() const;
  // Whether two identifiers share one record.
  bool SharesRecordWith(const the_identifier& other) const { return record_ == other.record_; }

 private:
  struct Record;
  explicit the_identifier(Record* record);

  Record* record_;
};
