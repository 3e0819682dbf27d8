/*
 * Packs a failed cipher call into one error record: a fixed part with the return value, directly
 * followed by the function's name. The maker allocates and fills the block, and the operations
 * table gives readers the name as text and the result as a number.
 */
#include "plugin/streams/crypt/internal/cipher_error.h"

#include <cstring>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/error_record_kinds.h"

namespace Crypto::internal {

namespace {

// The function's name follows the record.
struct CipherCallErrorRecord : MessageErrorRecord {
  int64_t result;
};

// Widens byte by byte through unsigned char, so a byte above 0x7F is not sign-extended. `out` ends
// up empty when there is no text.
void GetFunctionName(std::u16string& out, const ErrorRecord* record) {
  out.clear();
  const auto* message = static_cast<const MessageErrorRecord*>(record);
  const auto* text = static_cast<const unsigned char*>(ResolveRecordText(record, message->text));
  if (text == nullptr) return;
  for (; *text != 0; ++text) out.push_back(static_cast<char16_t>(*text));
}

// A negative result comes back as its 64-bit two's complement, so -1 survives a cast to int64_t.
// Other names give 0.
uint64_t GetResult(const ErrorRecord* record, const char* name) {
  return std::strcmp(name, "result") == 0
             ? static_cast<uint64_t>(static_cast<const CipherCallErrorRecord*>(record)->result)
             : 0;
}

const char* CipherCallNames(const ErrorRecord*) { return "result,$module"; }

const ErrorRecordOperations kCipherCallRecordOperations = {
    FreeErrorRecord,    CloneErrorRecord,      GetFunctionName, GetResult,
    GetModuleParameter, ErrorRecordNoWideText, CipherCallNames};

}  // namespace

Common::Error MakeCipherCallError(const Common::LineTag& site, const char* function,
                                  int64_t result) {
  // Counts the terminating zero, which the reading loop needs to stop.
  const size_t text_bytes = std::strlen(function) + 1;
  const size_t size = sizeof(CipherCallErrorRecord) + text_bytes;
  auto* record = static_cast<CipherCallErrorRecord*>(AllocateErrorRecord(size));
  if (record == nullptr) return Common::Error::Share(GetOutOfMemoryErrorRecord());
  FillErrorRecordHeader(record, site, kCipherCallError, &kCipherCallRecordOperations, size);
  record->result = result;
  std::memcpy(reinterpret_cast<char*>(record) + sizeof(CipherCallErrorRecord), function,
              text_bytes);
  // An offset from the record's start, not a pointer, so it also holds in a copy at another
  // address.
  record->text = sizeof(CipherCallErrorRecord);
  return Common::Error::Adopt(record);
}

}  // namespace Crypto::internal
