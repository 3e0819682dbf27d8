// `Data::Command`: one SQL statement compiled once and run many times: bind, execute, `ResetAll`.
// Parameter indexes count from 1. Owned by the caller; its statement is shared with the query
// results made from it and finalized once, when the connection closes or the last holder goes,
// whichever comes first; after that every operation throws 0x15d0015. One thread at a time.
//
// Errors: 0x15f0001 for whatever SQLite refuses (with SQLite's message and code).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "plugin/sqlite/query_result.h"

namespace Data {

class Parametrized {
 public:
  virtual void BindInt32(std::int32_t index, std::int32_t value) = 0;
  virtual void BindInt64(std::int32_t index, std::int64_t value) = 0;
  virtual void BindBool(std::int32_t index, bool value) = 0;
  // Stored as its UTF-8 form, every unit kept (a leading U+FEFF too). What would not read back as
  // given raises 0x15d000f: a lone surrogate (no such form), U+FFFE and U+FFFF (read as U+FFFD).
  virtual void BindString(std::int32_t index, const std::u16string& value) = 0;
  // An empty vector binds an empty blob, not NULL.
  virtual void BindBlob(std::int32_t index, const std::vector<std::uint8_t>& value) = 0;
  // As `BindBlob`, without a copy: the bytes must stay alive and unchanged until the parameter is
  // bound again (`Reset` included) or the statement goes. For values too large to hold twice.
  virtual void BindBlobInPlace(std::int32_t index, std::span<const std::uint8_t> value) {
    BindBlob(index, std::vector<std::uint8_t>(value.begin(), value.end()));
  }
  // 0 when unknown.
  virtual std::int32_t GetParameterIndex(const std::string& name) = 0;
  // Empty for a parameter without a name.
  virtual std::string GetParameterName(std::int32_t index) = 0;
  virtual std::int32_t GetParameterCount() = 0;
  // Binds NULL to the one parameter.
  virtual void Reset(std::int32_t index) = 0;
  virtual void ResetBindings() = 0;
  // UTF-8 text, stored exactly as `BindString(ConvertFromUtf8(value))` stores it: the text ends at
  // its first zero byte, and ill-formed UTF-8 raises 0xe60004. Well-formed text goes to SQLite as
  // it stands, without the round trip through UTF-16.
  virtual void BindUtf8String(std::int32_t index, const std::string& value) = 0;
  virtual ~Parametrized() = default;
};

class Command : public Parametrized {
 public:
  // One step (a query computes its first row only), then the statement is reset; bindings stay.
  virtual void ExecuteNonQuery() = 0;
  // Not reset first: a kept command is `ResetAll` before it is bound and run again.
  virtual std::unique_ptr<QueryResult> ExecuteQuery() = 0;
  // Resets the statement and clears the bindings.
  virtual void ResetAll() = 0;
};

}  // namespace Data
