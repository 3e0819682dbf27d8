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
//   8       4     format version, 1
//   12      4     entry count n (at most kMaxSwitchedEntries)
//   16      …     n times: u32 name length (1..kMaxEntryNameBytes), the UTF-8 name, u64 size of
//                 its shadow, u32 "HDCH" value of the entry (0xFFFFFFFF: none)
//   end-4   4     CRC-32 (zlib) of every byte before it
// An empty entry, a cut one or one whose CRC fails is no record: its save did not commit.
//
// Errors are thrown as `Common::Error`; nothing here is thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/places/host_archive.h"

namespace AppBackup::Detail {

// The entry a save holds locked (an exclusive lock on its first byte) while it writes.
inline constexpr char kWriterLockEntry[] = "tarvo-writer.lock";
inline constexpr char kSwitchRecordEntry[] = "tarvo-switch.record";
inline constexpr std::uint32_t kMaxSwitchedEntries = 4096;
inline constexpr std::uint32_t kMaxEntryNameBytes = 1024;
inline constexpr std::uint32_t kNoHdchValue = 0xFFFFFFFFu;

struct SwitchedEntry {
  std::string name;                         // the live entry
  std::uint64_t size = 0;                   // of its shadow, the entry's new content
  std::uint32_t hdch_value = kNoHdchValue;  // sent to the live entry before the copy
};

std::string ShadowEntryName(const std::string& entry);

std::string EncodeSwitchRecord(const std::vector<SwitchedEntry>& entries);
// Empty when `bytes` are not one whole record.
std::optional<std::vector<SwitchedEntry>> DecodeSwitchRecord(std::string_view bytes);

// The record the archive holds; empty when there is none (missing, empty, cut, or failing its
// check). A host error other than a missing entry is thrown.
std::optional<std::vector<SwitchedEntry>> ReadSwitchRecord(HostArchive& archive);
// Writes and flushes the record: from here on the set counts as switched.
void WriteSwitchRecord(HostArchive& archive, const std::vector<SwitchedEntry>& entries);
// Copies each shadow over its live entry (cut to the shadow's size, flushed), clears the record,
// then empties the shadows to give their room back. Running it again after a failure or a kill
// gives the same result.
void FinishSwitch(HostArchive& archive, const std::vector<SwitchedEntry>& entries);

}  // namespace AppBackup::Detail
