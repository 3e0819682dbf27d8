// The writer's hold on an archive: the lock entry a save keeps locked (an exclusive lock on its
// first byte) while it writes, and the token it writes there. The host archive can tell no entry
// from another but by content, so the lock is held only while the entry the archive names holds
// the holder's token; removing or replacing the entry ends the hold. A host whose entries cannot be
// locked keeps writers apart itself, or not at all; its readers still see the token change.
//
// Readers note the token (`ReadMark`) as they open and again when they are done: a save renews it
// whenever it changes what they read.
//
// Errors are thrown as `Common::Error`; a hold is not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "plugin/foundation/errors/error_site.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/places/host_archive.h"

namespace AppBackup {

// Another writer holds the archive.
inline constexpr std::uint32_t kArchiveInUseErrorCode = 0x15E0030;
// The writer lock's entry was removed or replaced while the writer held it.
inline constexpr std::uint32_t kWriterLockLostErrorCode = 0x15E0032;

}  // namespace AppBackup

namespace AppBackup::Detail {

inline constexpr char kWriterLockEntry[] = "tarvo-writer.lock";
// The range of the lock entry a writer holds locked: its first byte.
inline constexpr std::uint64_t kWriterLockBytes = 1;

// The lock entry a writer holds and the token it wrote there, shared with the shadows it hands
// out, which check it before each write.
struct WriterHold {
  HostArchive* archive = nullptr;
  std::unique_ptr<rio_file> lock;  // held (locked, where the host can) while a writer lasts
  std::string token;               // written into it
  bool locked = false;             // whether the host locks it: the token is then checked
};

// A new token: "tarvo writer " and 32 random hex digits, then a newline; all are of one length.
std::string MakeWriterToken();
// Whether the archive still names the entry `hold` holds locked (true for a host without locks:
// there is nothing to lose).
bool HoldsWriterLock(const WriterHold& hold);
// Throws 0x15e0032 with `message` unless `HoldsWriterLock`.
void RequireWriterLock(const WriterHold& hold, const Common::LineTag& site,
                       MessageId message = kMsgWriterLockLost);
// Opens and locks the lock entry of `hold.archive` and writes a token into it. Throws 0x15e0030
// when another writer holds it, 0x15e0032 when the entry keeps being replaced under it.
void TakeWriterLock(WriterHold& hold);
// Writes a new token into `lock`, the hold's entry, so readers see that the archive changed.
void WriteWriterToken(WriterHold& hold, rio_file& lock);
// `WriteWriterToken` into the entry held, if any.
void RenewWriterToken(WriterHold& hold);
// Lost on release: a shadow written after it would be no one's.
void ReleaseWriterLock(WriterHold& hold);

// The entry's size and content, as a mark: "missing" when it is not there; "unreadable" (traced)
// when the host fails to read it, which the reader then cannot tell from another failure.
std::string ReadMark(HostArchive& archive, const char* name);

}  // namespace AppBackup::Detail
