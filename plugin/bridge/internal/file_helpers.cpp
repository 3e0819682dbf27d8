/*
 * Turns a file object's stored error into an exception that carries it as cause, and feeds a
 * buffer with a 64-bit size through writes whose count has only 32 bits.
 */
#include "plugin/bridge/internal/file_helpers.h"

#include <algorithm>
#include <cstdint>

#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/operations/checked_operations.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"

namespace AppBackup::Detail {
namespace {

// Largest piece handed to one file write, whose count is 32-bit.
constexpr std::uint64_t kFileWriteChunk = 1U << 30;

}  // namespace

void CheckNewFile(const Common::LineTag& site, o_file& file) {
  if (!file.HasError()) return;
  Common::Error error =
      InitErrorWithMessage(site, kInvalidFileError, GetMessageText(kMsgInvalidFileDetected));
  throw SetErrorCause(error, TakeFileObjectError(file));
}

void WriteWholeBuffer(const Common::LineTag& site, o_file& file, const Buffer* data) {
  if (data == nullptr) return;
  const auto* bytes = static_cast<const std::uint8_t*>(data->GetData());
  for (std::uint64_t done = 0; done < data->GetDataSize();) {
    // The minimum is taken in 64 bits, so the cast below loses nothing. A buffer of 2.5 GiB goes
    // out as 1 GiB, 1 GiB and 0.5 GiB; an empty one never enters the loop.
    const std::uint64_t piece = std::min(kFileWriteChunk, data->GetDataSize() - done);
    CheckedWrite(site, file, bytes + done, static_cast<std::uint32_t>(piece));
    done += piece;
  }
}

}  // namespace AppBackup::Detail
