#include "plugin/places/internal/writer_hold.h"

#include <random>

#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/file/operations/checked_operations.h"
#include "plugin/file/paths/named_file_error.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/trace.h"
#include "plugin/foundation/errors/utf8.h"
#include "plugin/foundation/text/message_format.h"
#include "plugin/places/internal/host_entry.h"

namespace AppBackup::Detail {
namespace {

constexpr std::uint64_t kSiteConstant = 0x3A94C2E7105BD86F;
#define TARVO_HOLD_SITE(function) TARVO_ERROR_SITE_AT(kSiteConstant, function, __LINE__)

constexpr std::int32_t kHoldWarningLevel = 3;
// Taking the lock again after the entry was replaced between its open and its lock.
constexpr int kWriterLockAttempts = 3;
// A switch record holds at most some 4 MiB; what is longer is noted by its size alone.
constexpr std::uint64_t kMaxMarkBytes = 8 << 20;

}  // namespace

std::string MakeWriterToken() {
  std::random_device random;
  std::string token = "tarvo writer ";
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t value = random();
    static constexpr char kDigits[] = "0123456789abcdef";
    for (int shift = 28; shift >= 0; shift -= 4) token += kDigits[(value >> shift) & 0xF];
  }
  return token + "\n";
}

bool HoldsWriterLock(const WriterHold& hold) {
  if (!hold.locked) return true;
  if (hold.lock == nullptr) return false;
  std::unique_ptr<rio_file> named;
  try {
    named = OpenSoundEntry(*hold.archive, kWriterLockEntry, kHostEntryReadOnly,
                           TARVO_HOLD_SITE("HoldsWriterLock"));
  } catch (const Common::Error& error) {
    if (ErrorChainHasCode(error, kFileNotFound)) return false;
    throw;
  }
  // One byte more than the token: a longer content is another's.
  std::string content(hold.token.size() + 1, '\0');
  CheckedSeek(TARVO_HOLD_SITE("HoldsWriterLock"), *named, 0);
  content.resize(CheckedReadUpTo(TARVO_HOLD_SITE("HoldsWriterLock"), *named, content.data(),
                                 static_cast<std::uint32_t>(content.size())));
  return content == hold.token;
}

void RequireWriterLock(const WriterHold& hold, const Common::LineTag& site, MessageId message) {
  if (HoldsWriterLock(hold)) return;
  throw InitErrorWithMessage(site, kWriterLockLostErrorCode, GetMessageText(message));
}

void TakeWriterLock(WriterHold& hold) {
  for (int attempt = 0; attempt < kWriterLockAttempts; ++attempt) {
    std::unique_ptr<rio_file> lock = OpenSoundEntry(
        *hold.archive, kWriterLockEntry, kHostEntryReadWrite, TARVO_HOLD_SITE("TakeWriterLock"));
    lock->LockExclusive(0, kWriterLockBytes, false);
    if (lock->HasError()) {
      const Common::Error cause = TakeFileObjectError(*lock);
      if (ErrorChainHasCode(cause, kFileNotSupported)) {
        // A host whose entries cannot be locked keeps writers apart itself, or not at all: say so.
        // Its readers still need the token to tell that a save changed the archive.
        TraceError(kHoldWarningLevel, cause);
        WriteWriterToken(hold, *lock);
        hold.lock = std::move(lock);
        return;
      }
      // Only a range another open holds tells of another writer; any other failure is the host's.
      if (!ErrorChainHasCode(cause, kFileLockFailed)) {
        throw NamedFileError(TARVO_HOLD_SITE("TakeWriterLock"), NamedFile::kArchiveEntry,
                             kWriterLockEntry, cause);
      }
      Common::Error error =
          InitErrorWithMessage(TARVO_HOLD_SITE("TakeWriterLock"), kArchiveInUseErrorCode,
                               GetMessageText(kMsgArchiveInUseByAnotherWriter));
      throw SetErrorCause(error, cause);
    }
    // The entry may have been removed since it was opened (by someone who took it for stale), and
    // another writer may then hold the one the archive names now.
    hold.locked = true;
    WriteWriterToken(hold, *lock);
    hold.lock = std::move(lock);
    if (HoldsWriterLock(hold)) return;
    hold.lock.reset();
  }
  RequireWriterLock(hold, TARVO_HOLD_SITE("TakeWriterLock"));
}

void WriteWriterToken(WriterHold& hold, rio_file& lock) {
  hold.token = MakeWriterToken();
  try {
    // Tokens are all of one length, so a new one overwrites the last whole.
    lock.Truncate(hold.token.size());
    if (lock.HasError()) throw TakeFileObjectError(lock);
    CheckedSeek(TARVO_HOLD_SITE("TakeWriterLock"), lock, 0);
    CheckedWrite(TARVO_HOLD_SITE("TakeWriterLock"), lock, hold.token.data(),
                 static_cast<std::uint32_t>(hold.token.size()));
    CheckedFlush(TARVO_HOLD_SITE("TakeWriterLock"), lock);
  } catch (const Common::Error& error) {
    // A full disk shows here first: the line a host shows names the entry and the cause.
    throw AppendToErrorText(
        error, FormatWithTwoArguments(GetMessageText(kMsgArchiveEntryCause),
                                      Utf8ToUtf16String(kWriterLockEntry), GetCauseText(error)));
  }
}

void RenewWriterToken(WriterHold& hold) {
  if (hold.lock != nullptr) WriteWriterToken(hold, *hold.lock);
}

void ReleaseWriterLock(WriterHold& hold) {
  hold.lock.reset();
  hold.locked = false;
}

std::string ReadMark(HostArchive& archive, const char* name) {
  try {
    std::unique_ptr<rio_file> file(archive.OpenNamedEntry(name, kHostEntryReadOnly));
    if (file->HasError()) {
      const Common::Error error = TakeFileObjectError(*file);
      if (ErrorChainHasCode(error, kFileNotFound)) return "missing";
      throw error;
    }
    const std::uint64_t size = file->GetSize();
    if (file->HasError()) throw TakeFileObjectError(*file);
    std::string mark = std::to_string(size) + ":";
    if (size > kMaxMarkBytes) return mark;
    std::string content(size, '\0');
    CheckedSeek(TARVO_HOLD_SITE("ReadMark"), *file, 0);
    content.resize(CheckedReadUpTo(TARVO_HOLD_SITE("ReadMark"), *file, content.data(),
                                   static_cast<std::uint32_t>(size)));
    return mark + content;
  } catch (const Common::Error& error) {
    if (ErrorChainHasCode(error, kFileNotFound)) return "missing";
    TraceError(kHoldWarningLevel, error);
    return "unreadable";
  }
}

}  // namespace AppBackup::Detail
