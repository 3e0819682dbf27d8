// The switch of a set of host archive entries as one step, built from named entries alone (the host
// archive offers no rename and no delete). A save writes each changed entry whole into its shadow
// entry beside it; the switch record then names the set; the copy of each shadow over its live
// entry and the clearing of the record follow. Whoever finds a whole record finishes the copy (a
// writer) or reads the shadows in place of the live entries (a reader); shadows without a record
// are left over from a save that did not commit and are ignored.
//
// The record entry holds, little-endian:
//   offset  size  field
//   0       8     "TVSWITCH"
//   8       4     format version, 2
//   12      4     entry count n (at most kMaxSwitchedEntries)
//   16      …     n times: u32 name length (1..kMaxEntryNameBytes), the UTF-8 name, u64 size of
//                 its shadow, u32 "HDCH" value of the entry (0xFFFFFFFF: none), u32 CRC-32C of the
//                 shadow's first 64 KiB, u32 CRC-32C of the whole shadow (`content_digest.h`)
//   end-4   4     CRC-32 (zlib) of every byte before it
// Version 1, which earlier versions wrote, lacks the two CRC-32C fields: it decodes, but its
// shadows cannot be told from any others of their size, so `CheckSwitch` refuses it.
// An empty entry or a cut one is no record: its save did not commit. A whole one whose check fails
// is damage: no record either, but the committed backup it stood for is lost, which a warning says.
//
// Whatever a record says comes from the archive, which others can write: before anyone acts on it,
// `CheckSwitch` holds it to what a writer of this archive commits, and refuses any other record as
// damage, naming the entry at fault. Readers and writers apply the same check, which reads every
// shadow through to hold it to the content the record gives, and holds that content to being a
// sound database.
//
// Errors are thrown as `Common::Error`; nothing here is thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/places/archive_place.h"
#include "plugin/places/host_archive.h"
#include "plugin/places/internal/scratch_copy.h"

namespace AppBackup {

// The switch record, or an entry it names, is not what a writer of the archive left.
inline constexpr std::uint32_t kArchiveSwitchDamagedErrorCode = 0x15E0031;

}  // namespace AppBackup

namespace AppBackup::Detail {

inline constexpr char kSwitchRecordEntry[] = "tarvo-switch.record";
// The ranked storage's writer database ("SqliteRanked.meta").
inline constexpr char kMetadataEntry[] = "metadata.sqlite";
inline constexpr std::uint32_t kMaxSwitchedEntries = 4096;
inline constexpr std::uint32_t kMaxEntryNameBytes = 1024;
inline constexpr std::uint32_t kNoHdchValue = 0xFFFFFFFFu;

struct SwitchedEntry {
  std::string name;                         // the live entry
  std::uint64_t size = 0;                   // of its shadow, the entry's new content
  std::uint32_t hdch_value = kNoHdchValue;  // sent to the live entry before the copy
  std::uint32_t head_digest = 0;            // CRC-32C of the shadow's first 64 KiB
  std::uint32_t digest = 0;                 // CRC-32C of the whole shadow
  bool digested = true;                     // false: from a version 1 record, which has neither
};

std::string ShadowEntryName(const std::string& entry);
// The entries a writer replaces through the switch: the databases of the archive's storage, its
// writer database "metadata.sqlite" and the bunches' rank databases
// "bunch_<id>_rank_<r>_meta.sqlite" (decimal, unpadded). Only plain names, none of the switch's
// own.
bool IsSwitchedEntryName(std::string_view name);
// The bunches' blob files "bunch_<id>_rank_<r>_blob": appended to only, so that what a database
// names in one never changes.
bool IsBlobEntryName(std::string_view name);
// "bunch_<bunch>_rank_<rank>_meta.sqlite".
std::string RankDatabaseName(std::uint64_t bunch, std::uint32_t rank);
// The rank database of rank `rank` of the bunch whose rank database `name` is; empty when `name`
// is not a bunch's rank database.
std::string RankDatabaseSibling(std::string_view name, std::uint32_t rank);

std::string EncodeSwitchRecord(const std::vector<SwitchedEntry>& entries);
// `entry` with the size and digests of what `name` holds now; a host error is thrown naming it.
SwitchedEntry DigestEntry(HostArchive& archive, const std::string& name, SwitchedEntry entry);
// Empty when `bytes` are not one whole record; `damaged` (if given) then tells whether they are
// not the beginning of one either: a record whose check fails, or bytes no writer wrote.
std::optional<std::vector<SwitchedEntry>> DecodeSwitchRecord(std::string_view bytes,
                                                             bool* damaged = nullptr);

// The record the archive holds; empty when there is none (missing, empty or cut), and also when it
// is damaged, which is traced as a warning. A host error other than a missing entry is thrown.
std::optional<std::vector<SwitchedEntry>> ReadSwitchRecord(HostArchive& archive);
// Whose switch `CheckSwitch` holds to what a writer commits.
enum class SwitchCheck {
  kFound,  // a record found in the archive: a refusal gives the way out of a damaged switch
  kOwn,    // a save's own, before it writes its record: a refusal says nothing is lost
};
// Throws 0x15e0031 naming the entry at fault when `entries` are not what a writer of this archive
// commits: an entry outside `IsSwitchedEntryName` or named twice, a record without digests, a
// shadow missing, of another size than recorded, whose content fails the record's digests or that
// is not a sound database (`database_judge.h`), or an empty shadow over a live database that is not
// empty (the writer's databases never shrink to nothing). A record found has every shadow's
// database header checked against its recorded size, then the first 64 KiB of every shadow, before
// any shadow is read through: no more is read than the shadows' headers say they hold. A host
// error reading an entry is thrown as 0x15d0130 naming it. Writes nothing.
//
// `readers` give, by live entry, how a shadow's stored bytes read as its database (a protected
// storage's decryption, which its save hands down): the database is judged in that content. A
// record found without them (by a writer or reader that has not opened the storage yet) holds a
// shadow that is an encrypted container to its digests alone: the save that wrote it judged its
// content under the encryption before it wrote the record.
using ContentReaders = std::map<std::string, StoredContentReader>;
void CheckSwitch(HostArchive& archive, const std::vector<SwitchedEntry>& entries, SwitchCheck whose,
                 const ContentReaders& readers = {});
// The content of each shadow of a switch as its check read it, by live entry: a private copy in
// the scratch space (`scratch_copy.h`) that nothing else reaches. The live entries are written from
// these alone, so a shadow changed after its check reaches none of them.
using VerifiedShadows = std::map<std::string, std::shared_ptr<const ScratchCopy>>;
// `CheckSwitch`, but each shadow is read through once into its private copy, which is held to the
// record's digests and judged: what it returns is exactly what passed. A scratch space that cannot
// hold a copy fails it naming the shadow, before anything is written.
VerifiedShadows CheckAndCopySwitch(HostArchive& archive, const std::vector<SwitchedEntry>& entries,
                                   SwitchCheck whose, const ContentReaders& readers = {});
// Whether every live entry `entries` name already holds the content the record gives its shadow:
// the switch's copies were all done. A live entry is read through only once its SQLite header gives
// it the recorded size. Host errors are traced and count as no.
bool SwitchCopied(HostArchive& archive, const std::vector<SwitchedEntry>& entries);
// Writes and flushes the record: from here on the set counts as switched.
void WriteSwitchRecord(HostArchive& archive, const std::vector<SwitchedEntry>& entries);
// Finishes a switch whose record was found in the archive: checks it (`CheckAndCopySwitch`, all of
// it before any copy), copies each shadow's checked copy over its live entry (cut to the shadow's
// size, flushed), clears the record, then empties the shadows to give their room back; a switch
// refused only because a shadow was lost after all of its copies (`SwitchCopied`) is cleared
// without them. `require_lock` runs before each write, and throws once the writer no longer holds
// the archive: a writer that lost it must not write over what another wrote since. What a shadow
// holds after its check does not matter: the live entries get what was checked. Running it again
// after a failure or a kill gives the same result. A failed copy is thrown naming the entry.
void FinishFoundSwitch(HostArchive& archive, const std::vector<SwitchedEntry>& entries,
                       const std::function<void()>& require_lock);
// Finishes a save's own switch, which it checked (`CheckAndCopySwitch`, `SwitchCheck::kOwn`, giving
// `verified`) just before writing its record, as `FinishFoundSwitch` does but for that check;
// `before_clearing`, when given, runs once every copy is done and before the record is cleared.
void FinishOwnSwitch(HostArchive& archive, const std::vector<SwitchedEntry>& entries,
                     const VerifiedShadows& verified, const std::function<void()>& require_lock,
                     const std::function<void()>& before_clearing);

}  // namespace AppBackup::Detail
