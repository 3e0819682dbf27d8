// `Data::QueryResult`: the cursor over the rows of one executed command, created standing on the
// first row. Column indexes count from 0. Owned by the caller; keeps the command's statement alive,
// which the connection's `Close` may still finalize under it (then 0x15d0015). One thread at a
// time.
//
// Errors: 0x15f0008 reading or moving at the end, 0x15f0007 for an index out of range, 0x15f0006
// for a value that has no text, 0x15f0001 for a failed step.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Data {

// `GetFieldType` codes.
inline constexpr std::int32_t kFieldTypeOther = 0;  // NULL or floating point
inline constexpr std::int32_t kFieldTypeInteger = 2;
inline constexpr std::int32_t kFieldTypeText = 3;
inline constexpr std::int32_t kFieldTypeBlob = 5;

class QueryResult {
 public:
  // Never throws.
  virtual bool IsValid() = 0;
  virtual void MoveNext() = 0;
  virtual std::int32_t GetInt32(std::int32_t index) = 0;
  virtual std::int64_t GetInt64(std::int32_t index) = 0;
  virtual bool GetBool(std::int32_t index) = 0;
  virtual std::u16string GetString(std::int32_t index) = 0;
  virtual std::string GetUtf8String(std::int32_t index) = 0;
  // NULL and an empty blob both read as empty.
  virtual std::vector<std::uint8_t> GetBlob(std::int32_t index) = 0;
  virtual bool IsNull(std::int32_t index) = 0;
  // Also at the end.
  virtual std::int32_t GetFieldCount() = 0;
  virtual std::string GetFieldName(std::int32_t index) = 0;
  virtual std::int32_t GetFieldType(std::int32_t index) = 0;
  virtual ~QueryResult() = default;
};

}  // namespace Data
