/*
 * Keeps a checksummed list of an archive's databases and compares it with what the archive holds.
 * WriteDatabaseList encodes the names and replaces the entry; ReadDatabaseList reads it back
 * through DecodeDatabaseList, which accepts either the whole list or nothing. FindArchiveDatabases
 * builds such a set by probing names when no list is there to go by, and RequireListedDatabases
 * turns a listed but lost database into an error. The last two share HeldBytes, which tells a
 * missing entry from one that fails to open.
 */
#include "plugin/places/internal/database_list.h"

#include <zlib.h>

#include <memory>
#include <string_view>

#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/file/operations/checked_operations.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/trace.h"
#include "plugin/foundation/errors/utf8.h"
#include "plugin/foundation/text/message_format.h"
#include "plugin/places/internal/entry_switch.h"
#include "plugin/places/internal/host_entry.h"

namespace AppBackup::Detail {
namespace {

constexpr std::uint64_t kSiteConstant = 0x3E91C7A0B25D48F6;
#define TARVO_LIST_SITE(function) TARVO_ERROR_SITE_AT(kSiteConstant, function, __LINE__)

constexpr char kListMagic[] = "TVDBLIST";
constexpr std::size_t kListMagicBytes = 8;
constexpr std::uint32_t kListVersion = 1;
constexpr std::uint32_t kMaxListedDatabases = 1 << 20;
constexpr std::uint32_t kMaxListBytes = 64 << 20;
// The rank databases of a bunch a scan looks for at most: the storage keeps three.
constexpr std::uint32_t kMaxScannedRanks = 16;
constexpr std::int32_t kListWarningLevel = 3;

// Lowest byte first, whatever the machine's own order: 258 becomes 02 01 00 00.
void PutListU32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(value >> shift));
}
// Needs `at` to be no greater than the size, or the subtraction wraps. When fewer than four bytes
// are left, `at` and `value` stay as they were.
bool GetListU32(std::string_view bytes, std::size_t& at, std::uint32_t& value) {
  if (bytes.size() - at < 4) return false;
  value = 0;
  for (int i = 0; i < 4; ++i) {
    // Through unsigned char first, so that a byte of 0x80 or more is not sign-extended over the
    // higher bits.
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  }
  at += 4;
  return true;
}
std::uint32_t ListCrc(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

std::optional<std::set<std::string>> DecodeDatabaseList(std::string_view bytes) {
  // The length test must come first, as the later ones subtract 4 from the size. The least
  // accepted is 20 bytes: 8 of magic, then version, count and CRC at 4 each, which is a list of no
  // names.
  if (bytes.size() < kListMagicBytes + 12 ||
      bytes.substr(0, kListMagicBytes) != std::string_view(kListMagic, kListMagicBytes) ||
      ListCrc(bytes.substr(0, bytes.size() - 4)) != [&] {
        std::size_t at = bytes.size() - 4;
        std::uint32_t crc = 0;
        GetListU32(bytes, at, crc);
        return crc;
      }()) {
    return std::nullopt;
  }
  // Without the CRC, so a name whose length is too great cannot take checksum bytes as text.
  const std::string_view body = bytes.substr(0, bytes.size() - 4);
  std::size_t at = kListMagicBytes;
  std::uint32_t version = 0;
  std::uint32_t count = 0;
  if (!GetListU32(body, at, version) || version != kListVersion || !GetListU32(body, at, count) ||
      count > kMaxListedDatabases) {
    return std::nullopt;
  }
  std::set<std::string> names;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t length = 0;
    // Compared with what is left rather than by adding to `at`, which a huge length could
    // overflow. With 10 bytes left, a length of 11 refuses the whole list.
    if (!GetListU32(body, at, length) || length == 0 || body.size() - at < length) {
      return std::nullopt;
    }
    const std::string name(body.substr(at, length));
    at += length;
    // Only the storage's databases: no name from the archive reaches elsewhere.
    if (!IsSwitchedEntryName(name)) return std::nullopt;
    names.insert(name);
  }
  // Bytes left over after the last name refuse the list, even under a matching CRC.
  if (at != body.size()) return std::nullopt;
  return names;
}

// What the host says of `entry`: missing, failing otherwise (its own open reports that, naming
// it), or its size.
struct Holding {
  bool missing = false;
  std::optional<std::uint64_t> size;
};
// A host error can arrive thrown or kept in the file object, so both ways end in `failed`. Nothing
// of type Common::Error leaves here.
Holding HeldBytes(HostArchive& archive, const std::string& entry) {
  const auto failed = [](const Common::Error& error) {
    return Holding{ErrorChainHasCode(error, kFileNotFound), std::nullopt};
  };
  try {
    std::unique_ptr<rio_file> file(archive.OpenNamedEntry(entry, kHostEntryReadOnly));
    if (file->HasError()) return failed(TakeFileObjectError(*file));
    const std::uint64_t size = file->GetSize();
    if (file->HasError()) return failed(TakeFileObjectError(*file));
    return Holding{false, size};
  } catch (const Common::Error& error) {
    return failed(error);
  }
}

}  // namespace

std::optional<std::set<std::string>> ReadDatabaseList(HostArchive& archive) {
  const Common::LineTag site = TARVO_LIST_SITE("ReadDatabaseList");
  std::unique_ptr<rio_file> file;
  try {
    file.reset(archive.OpenNamedEntry(kDatabaseListEntry, kHostEntryReadOnly));
  } catch (const Common::Error& error) {
    if (ErrorChainHasCode(error, kFileNotFound)) return std::nullopt;
    throw;
  }
  if (file->HasError()) {
    const Common::Error error = TakeFileObjectError(*file);
    if (ErrorChainHasCode(error, kFileNotFound)) return std::nullopt;
    throw error;
  }
  const std::uint64_t size = file->GetSize();
  if (file->HasError()) throw TakeFileObjectError(*file);
  // An emptied entry counts as no list, without the warning a damaged one gets.
  if (size == 0) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(std::min<std::uint64_t>(size, kMaxListBytes)), '\0');
  CheckedSeek(site, *file, 0);
  // Cut to what was really read, so a short read is judged as a shorter list and not as one padded
  // with zeros.
  bytes.resize(
      CheckedReadUpTo(site, *file, bytes.data(), static_cast<std::uint32_t>(bytes.size())));
  std::optional<std::set<std::string>> names = DecodeDatabaseList(bytes);
  if (!names.has_value()) {
    TraceError(kListWarningLevel, InitErrorWithMessage(site, kArchiveDatabaseLostErrorCode,
                                                       GetMessageText(kMsgDatabaseListDamaged)));
  }
  return names;
}

void WriteDatabaseList(HostArchive& archive, const std::set<std::string>& databases) {
  const Common::LineTag site = TARVO_LIST_SITE("WriteDatabaseList");
  std::string bytes(kListMagic, kListMagicBytes);
  PutListU32(bytes, kListVersion);
  PutListU32(bytes, static_cast<std::uint32_t>(databases.size()));
  for (const std::string& name : databases) {
    PutListU32(bytes, static_cast<std::uint32_t>(name.size()));
    bytes += name;
  }
  // The CRC is computed before its own bytes are appended, so it covers exactly what precedes it.
  PutListU32(bytes, ListCrc(bytes));
  std::unique_ptr<rio_file> file =
      OpenSoundEntry(archive, kDatabaseListEntry, kHostEntryReadWrite, site);
  // Emptied first: a shorter list written over a longer one would leave an old tail, which the
  // decoder refuses.
  file->Truncate(0);
  if (file->HasError()) throw TakeFileObjectError(*file);
  CheckedSeek(site, *file, 0);
  CheckedWrite(site, *file, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  CheckedFlush(site, *file);
}

std::set<std::string> FindArchiveDatabases(HostArchive& archive) {
  std::set<std::string> found;
  const auto holds = [&](const std::string& entry) {
    // Missing, empty and failing entries all count as not held, so a failing one is left out and
    // ends the scan of its bunch, or of all bunches if it is rank 1.
    return HeldBytes(archive, entry).size.value_or(0) > 0;
  };
  if (holds(kMetadataEntry)) found.insert(kMetadataEntry);
  // With bunches 1, 2 and 4 present, the scan stops at 3 and never asks for 4.
  for (std::uint64_t bunch = 1; holds(RankDatabaseName(bunch, 1)); ++bunch) {
    for (std::uint32_t rank = 1; rank <= kMaxScannedRanks; ++rank) {
      const std::string name = RankDatabaseName(bunch, rank);
      if (!holds(name)) break;
      found.insert(name);
    }
  }
  return found;
}

void RequireListedDatabases(HostArchive& archive, const std::set<std::string>& listed,
                            const std::function<std::string(const std::string&)>& holder,
                            const Common::LineTag& site) {
  for (const std::string& name : listed) {
    const Holding held = HeldBytes(archive, holder(name));
    // Failing otherwise (a link, a host error): left to its own open, which names it and why.
    if (held.size.value_or(0) > 0 || (!held.missing && !held.size.has_value())) continue;
    throw InitErrorWithMessage(
        site, kArchiveDatabaseLostErrorCode,
        FormatWithArgument(
            GetMessageText(held.missing ? kMsgListedDatabaseMissing : kMsgListedDatabaseEmpty),
            ConvertFromUtf8(name))
            .c_str());
  }
}

}  // namespace AppBackup::Detail
