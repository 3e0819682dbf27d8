#include "plugin/places/internal/entry_switch.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/file/model/file_object.h"
#include "plugin/file/operations/checked_operations.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/trace.h"
#include "plugin/foundation/errors/utf8.h"
#include "plugin/foundation/text/message_format.h"
#include "plugin/items/storage_object_names.h"
#include "plugin/places/database_page_checksums.h"
#include "plugin/places/internal/content_digest.h"
#include "plugin/places/internal/database_judge.h"
#include "plugin/places/internal/database_list.h"
#include "plugin/places/internal/writer_hold.h"

namespace AppBackup::Detail {
namespace {

constexpr std::uint64_t kSiteConstant = 0x5B0E7C39D14A26F8;
#define TARVO_SWITCH_SITE(function) TARVO_ERROR_SITE_AT(kSiteConstant, function, __LINE__)

constexpr char kMagic[] = "TVSWITCH";
constexpr std::size_t kMagicBytes = 8;
constexpr std::uint32_t kFormatVersion = 2;
// Without the digests: what earlier versions wrote.
constexpr std::uint32_t kUndigestedFormatVersion = 1;
constexpr std::size_t kHeaderBytes = kMagicBytes + 4 + 4;
constexpr std::size_t kCrcBytes = 4;
constexpr std::size_t kMaxRecordBytes =
    kHeaderBytes + kMaxSwitchedEntries * (4 + kMaxEntryNameBytes + 8 + 4 + 4 + 4) + kCrcBytes;
// Each byte passes through the buffer twice (read in, written out): at 256 KiB it stays in the
// core's own cache, where a 1 MiB one spilled into the shared cache; 1,024 calls for 256 MiB.
constexpr std::uint32_t kCopyChunkBytes = 1 << 18;
constexpr std::int32_t kWarningLevel = 3;
const char kShadowSuffix[] = ".tarvo-new";

void PutU32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(value >> shift));
}
void PutU64(std::string& out, std::uint64_t value) {
  for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<char>(value >> shift));
}

std::uint32_t Crc(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// Reads little-endian numbers and byte runs, refusing to run past the end.
class RecordReader {
 public:
  explicit RecordReader(std::string_view bytes) : bytes_(bytes) {}
  bool U32(std::uint32_t& value) { return ReadNumber(value); }
  bool U64(std::uint64_t& value) { return ReadNumber(value); }
  bool Text(std::size_t size, std::string& text) {
    if (bytes_.size() - position_ < size) return RanOut();
    text.assign(bytes_.substr(position_, size));
    position_ += size;
    return true;
  }
  std::size_t Left() const { return bytes_.size() - position_; }
  // Whether a read failed for want of bytes: the record was cut there.
  bool ran_out() const { return ran_out_; }

 private:
  bool RanOut() {
    ran_out_ = true;
    return false;
  }
  template <typename Number>
  bool ReadNumber(Number& value) {
    if (bytes_.size() - position_ < sizeof(Number)) return RanOut();
    value = 0;
    for (std::size_t i = 0; i < sizeof(Number); ++i) {
      value |= static_cast<Number>(static_cast<unsigned char>(bytes_[position_ + i])) << (8 * i);
    }
    position_ += sizeof(Number);
    return true;
  }

  std::string_view bytes_;
  std::size_t position_ = 0;
  bool ran_out_ = false;
};

bool IsDecimal(std::string_view text) {
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "bunch_<id>_rank_<r><suffix>".
bool IsBunchEntryName(std::string_view name, std::string_view suffix) {
  constexpr std::string_view kBunch = "bunch_";
  constexpr std::string_view kRank = "_rank_";
  if (!name.starts_with(kBunch) || !name.ends_with(suffix)) return false;
  const std::string_view numbers =
      name.substr(kBunch.size(), name.size() - kBunch.size() - suffix.size());
  const std::size_t rank = numbers.find(kRank);
  return rank != std::string_view::npos && IsDecimal(numbers.substr(0, rank)) &&
         IsDecimal(numbers.substr(rank + kRank.size()));
}

// Names come from the record, which need not be UTF-8: an error about one still names it, with
// U+FFFD for what does not decode.
std::u16string Utf16(const std::string& name) {
  std::u16string text;
  Utf8ToUtf16Whole(text, name);
  return text;
}

[[noreturn]] void ThrowDamagedSwitch(const Common::LineTag& site, const std::u16string& text) {
  throw InitErrorWithMessage(site, kArchiveSwitchDamagedErrorCode,
                             (text + GetMessageText(kMsgSwitchWayOut)).c_str());
}

// `cause`, a host's error about `name`, under a record that names the entry.
[[noreturn]] void ThrowUnusableEntry(const Common::LineTag& site, const std::string& name,
                                     const Common::Error& cause) {
  Common::Error error = InitErrorWithMessage(
      site, kInvalidFileError,
      FormatWithArgument(GetMessageText(kMsgSwitchEntryUnusable), Utf16(name)).c_str());
  SetErrorCause(error, cause);
  throw AppendToErrorText(error, u" " + GetCauseText(error));
}

// The size of `name`; none when it is missing.
std::optional<std::uint64_t> EntrySize(HostArchive& archive, const std::string& name) {
  std::unique_ptr<rio_file> file;
  try {
    file.reset(archive.OpenNamedEntry(name, kHostEntryReadOnly));
  } catch (const Common::Error& error) {
    if (ErrorChainHasCode(error, kFileNotFound)) return std::nullopt;
    ThrowUnusableEntry(TARVO_SWITCH_SITE("CheckSwitch"), name, error);
  }
  if (!file->HasError()) {
    const std::uint64_t size = file->GetSize();
    if (!file->HasError()) return size;
  }
  const Common::Error error = TakeFileObjectError(*file);
  if (ErrorChainHasCode(error, kFileNotFound)) return std::nullopt;
  ThrowUnusableEntry(TARVO_SWITCH_SITE("CheckSwitch"), name, error);
}

[[noreturn]] void ThrowInvalidEntry(const Common::LineTag& site, const Common::Error& cause) {
  Common::Error error =
      InitErrorWithMessage(site, kInvalidFileError, GetMessageText(kMsgInvalidFileDetected));
  throw SetErrorCause(error, cause);
}

std::unique_ptr<rio_file> OpenSound(HostArchive& archive, const std::string& name,
                                    std::int32_t mode, const Common::LineTag& site) {
  std::unique_ptr<rio_file> file;
  try {
    file.reset(archive.OpenNamedEntry(name, mode));
  } catch (const Common::Error& error) {
    ThrowUnusableEntry(site, name, error);
  }
  if (file->HasError()) ThrowUnusableEntry(site, name, TakeFileObjectError(*file));
  return file;
}

void CheckFile(file_object& file, const Common::LineTag& site) {
  if (file.HasError()) ThrowInvalidEntry(site, TakeFileObjectError(file));
}

[[noreturn]] void ThrowShadowContent(const Common::LineTag& site, const SwitchedEntry& entry) {
  ThrowDamagedSwitch(site, FormatWithArgument(GetMessageText(kMsgSwitchShadowContent),
                                              Utf16(ShadowEntryName(entry.name))));
}

// Refuses a switch: one found in the archive with `found` and the way out of a damaged switch; a
// save's own, before its record, with `own` and that nothing is lost.
[[noreturn]] void Refuse(const Common::LineTag& site, SwitchCheck whose,
                         const std::u16string& found, const std::u16string& own) {
  if (whose == SwitchCheck::kFound) ThrowDamagedSwitch(site, found);
  throw InitErrorWithMessage(site, kArchiveSwitchDamagedErrorCode,
                             (own + GetMessageText(kMsgOwnSwitchNotSaved)).c_str());
}

// Reads `name` from its start, handing on each chunk, up to `limit` bytes; the count read.
template <typename Take>
std::uint64_t ReadEntry(rio_file& file, std::uint64_t limit, const Common::LineTag& site,
                        Take take) {
  CheckedSeek(site, file, 0);
  std::vector<char> buffer(kCopyChunkBytes);
  std::uint64_t done = 0;
  while (done < limit) {
    const auto wanted =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(limit - done, kCopyChunkBytes));
    const std::uint32_t got = CheckedReadUpTo(site, file, buffer.data(), wanted);
    if (got == 0) break;
    take(buffer.data(), got);
    done += got;
  }
  return done;
}

// Whether the shadow of `entry` holds what the record gives: its first 64 KiB alone (`head`), or
// all of it.
bool ShadowMatches(HostArchive& archive, const SwitchedEntry& entry, bool head) {
  const Common::LineTag site = TARVO_SWITCH_SITE("CheckSwitch");
  std::unique_ptr<rio_file> shadow =
      OpenSound(archive, ShadowEntryName(entry.name), kHostEntryReadOnly, site);
  ContentDigest digest;
  const std::uint64_t limit =
      head ? std::min<std::uint64_t>(entry.size, ContentDigest::kHeadBytes) : entry.size + 1;
  const std::uint64_t read =
      ReadEntry(*shadow, limit, site,
                [&](const char* data, std::uint32_t size) { digest.Update(data, size); });
  if (read != std::min(limit, entry.size) || digest.head() != entry.head_digest) return false;
  return head || digest.whole() == entry.digest;
}

// The live entry written from `verified`, the shadow's content as its check read it: a shadow
// changed since reaches no live entry.
void CopyShadowOverLive(HostArchive& archive, const SwitchedEntry& entry,
                        const ScratchCopy& verified, const std::function<void()>& require_lock) {
  std::unique_ptr<rio_file> source = verified.Open(TARVO_SWITCH_SITE("Finish"));
  std::unique_ptr<rio_file> live =
      OpenSound(archive, entry.name, kHostEntryReadWrite, TARVO_SWITCH_SITE("Finish"));
  if (entry.hdch_value != kNoHdchValue) {
    SendHdchRequest(TARVO_SWITCH_SITE("Finish"), *live, entry.hdch_value);
  }
  CheckedSeek(TARVO_SWITCH_SITE("Finish"), *live, 0);
  std::uint64_t copied = 0;
  ReadEntry(*source, entry.size, TARVO_SWITCH_SITE("Finish"),
            [&](const char* data, std::uint32_t size) {
              require_lock();
              CheckedWrite(TARVO_SWITCH_SITE("Finish"), *live, data, size);
              copied += size;
            });
  if (copied != entry.size) ThrowShadowContent(TARVO_SWITCH_SITE("Finish"), entry);
  require_lock();
  live->Truncate(entry.size);
  CheckFile(*live, TARVO_SWITCH_SITE("Finish"));
  CheckedFlush(TARVO_SWITCH_SITE("Finish"), *live);
}

// `name` cut to nothing, still open.
std::unique_ptr<rio_file> CutEntry(HostArchive& archive, const std::string& name,
                                   const Common::LineTag& site) {
  std::unique_ptr<rio_file> file = OpenSound(archive, name, kHostEntryReadWrite, site);
  file->Truncate(0);
  if (file->HasError()) ThrowUnusableEntry(site, name, TakeFileObjectError(*file));
  return file;
}

// Flushed: its emptiness must outlast a crash, as the shadows it names are given back and reused.
void ClearSwitchRecord(HostArchive& archive) {
  CheckedFlush(TARVO_SWITCH_SITE("FinishSwitch"),
               *CutEntry(archive, kSwitchRecordEntry, TARVO_SWITCH_SITE("FinishSwitch")));
}

// Only room is at stake, so no flush: a shadow a crash leaves full is emptied when the next save
// reuses it, and without the record no one reads it.
void GiveShadowRoomBack(HostArchive& archive, const SwitchedEntry& entry) {
  CutEntry(archive, ShadowEntryName(entry.name), TARVO_SWITCH_SITE("FinishSwitch"));
}

// The checked copies of a record found in the archive; empty when its check fails only because a
// shadow was lost after every copy was done, when the clearing is all that is left and nothing is
// lost.
std::optional<VerifiedShadows> CheckFoundSwitch(HostArchive& archive,
                                                const std::vector<SwitchedEntry>& entries) {
  try {
    return CheckAndCopySwitch(archive, entries, SwitchCheck::kFound);
  } catch (const Common::Error& error) {
    if (error.GetCode() != kArchiveSwitchDamagedErrorCode || !SwitchCopied(archive, entries)) {
      throw;
    }
    return std::nullopt;
  }
}

void CopyShadows(HostArchive& archive, const std::vector<SwitchedEntry>& entries,
                 const VerifiedShadows& verified, const std::function<void()>& require_lock) {
  for (const SwitchedEntry& entry : entries) {
    try {
      const auto copy = verified.find(entry.name);
      if (copy == verified.end()) ThrowShadowContent(TARVO_SWITCH_SITE("FinishSwitch"), entry);
      CopyShadowOverLive(archive, entry, *copy->second, require_lock);
    } catch (const Common::Error& error) {
      if (error.GetCode() == kArchiveSwitchDamagedErrorCode ||
          error.GetCode() == kWriterLockLostErrorCode) {
        throw;
      }
      Common::Error named = InitErrorWithMessage(
          TARVO_SWITCH_SITE("FinishSwitch"), kInvalidFileError,
          (FormatWithTwoArguments(GetMessageText(kMsgSwitchCopyFailed), Utf16(entry.name),
                                  Utf16(ShadowEntryName(entry.name))) +
           GetMessageText(kMsgSwitchWayOut))
              .c_str());
      throw SetErrorCause(named, error);
    }
  }
}

// Once every copy is done and the lock checked: the record cleared, then the shadows' room given
// back.
void ClearSwitch(HostArchive& archive, const std::vector<SwitchedEntry>& entries,
                 const std::function<void()>& require_lock) {
  // Listed before the record goes: a kill in between leaves the record, whose finisher lists them.
  std::set<std::string> listed = ReadDatabaseList(archive).value_or(std::set<std::string>());
  if (listed.empty()) listed = FindArchiveDatabases(archive);
  for (const SwitchedEntry& entry : entries) {
    if (entry.size > 0) listed.insert(entry.name);
  }
  require_lock();
  WriteDatabaseList(archive, listed);
  ClearSwitchRecord(archive);
  for (const SwitchedEntry& entry : entries) {
    // Another writer that came in may be writing the same shadows now.
    require_lock();
    try {
      GiveShadowRoomBack(archive, entry);
    } catch (const Common::Error& error) {
      TraceError(kWarningLevel, error);
    }
  }
}

}  // namespace

std::string ShadowEntryName(const std::string& entry) { return entry + kShadowSuffix; }

SwitchedEntry DigestEntry(HostArchive& archive, const std::string& name, SwitchedEntry entry) {
  const Common::LineTag site = TARVO_SWITCH_SITE("DigestEntry");
  std::unique_ptr<rio_file> file = OpenSound(archive, name, kHostEntryReadOnly, site);
  ContentDigest digest;
  entry.size = ReadEntry(*file, UINT64_MAX, site,
                         [&](const char* data, std::uint32_t size) { digest.Update(data, size); });
  entry.head_digest = digest.head();
  entry.digest = digest.whole();
  entry.digested = true;
  return entry;
}

std::string EncodeSwitchRecord(const std::vector<SwitchedEntry>& entries) {
  std::string out(kMagic, kMagicBytes);
  PutU32(out, kFormatVersion);
  PutU32(out, static_cast<std::uint32_t>(entries.size()));
  for (const SwitchedEntry& entry : entries) {
    PutU32(out, static_cast<std::uint32_t>(entry.name.size()));
    out += entry.name;
    PutU64(out, entry.size);
    PutU32(out, entry.hdch_value);
    PutU32(out, entry.head_digest);
    PutU32(out, entry.digest);
  }
  PutU32(out, Crc(out));
  return out;
}

bool IsSwitchedEntryName(std::string_view name) {
  return name == kMetadataEntry || IsBunchEntryName(name, "_meta.sqlite");
}

bool IsBlobEntryName(std::string_view name) { return IsBunchEntryName(name, "_blob"); }

std::string RankDatabaseName(std::uint64_t bunch, std::uint32_t rank) {
  return "bunch_" + std::to_string(bunch) + "_rank_" + std::to_string(rank) + "_meta.sqlite";
}

std::string RankDatabaseSibling(std::string_view name, std::uint32_t rank) {
  constexpr std::string_view kMeta = "_meta.sqlite";
  if (!IsBunchEntryName(name, kMeta)) return {};
  const std::size_t rank_at = name.rfind("_rank_") + 6;
  return std::string(name.substr(0, rank_at)) + std::to_string(rank) + std::string(kMeta);
}

std::optional<std::vector<SwitchedEntry>> DecodeSwitchRecord(std::string_view bytes,
                                                             bool* damaged) {
  bool damage = false;
  std::optional<std::vector<SwitchedEntry>> entries =
      [&]() -> std::optional<std::vector<SwitchedEntry>> {
    // Until a read runs out of bytes, what does not fit is damage; a record cut short is not.
    if (bytes.size() < kMagicBytes) {
      damage = bytes != std::string_view(kMagic, bytes.size());
      return std::nullopt;
    }
    damage = true;
    if (bytes.size() > kMaxRecordBytes) return std::nullopt;
    if (bytes.substr(0, kMagicBytes) != std::string_view(kMagic, kMagicBytes)) return std::nullopt;
    RecordReader reader(bytes.substr(kMagicBytes));
    std::uint32_t version = 0;
    std::uint32_t count = 0;
    const auto cut = [&] {
      damage = !reader.ran_out();
      return std::nullopt;
    };
    if (!reader.U32(version) ||
        (version != kFormatVersion && version != kUndigestedFormatVersion)) {
      return cut();
    }
    if (!reader.U32(count) || count > kMaxSwitchedEntries) return cut();
    std::vector<SwitchedEntry> read(count);
    for (SwitchedEntry& entry : read) {
      std::uint32_t length = 0;
      if (!reader.U32(length) || length == 0 || length > kMaxEntryNameBytes) return cut();
      if (!reader.Text(length, entry.name) || !reader.U64(entry.size) ||
          !reader.U32(entry.hdch_value)) {
        return cut();
      }
      entry.digested = version == kFormatVersion;
      if (entry.digested && (!reader.U32(entry.head_digest) || !reader.U32(entry.digest))) {
        return cut();
      }
      // A name that reached the host would go there as far as its first NUL only.
      if (entry.name.find('\0') != std::string::npos) return std::nullopt;
    }
    std::uint32_t crc = 0;
    if (reader.Left() > kCrcBytes || !reader.U32(crc)) return cut();
    if (crc != Crc(bytes.substr(0, bytes.size() - kCrcBytes))) return std::nullopt;
    damage = false;
    return read;
  }();
  if (damaged != nullptr) *damaged = damage;
  return entries;
}

std::optional<std::vector<SwitchedEntry>> ReadSwitchRecord(HostArchive& archive) {
  std::unique_ptr<rio_file> file;
  try {
    file.reset(archive.OpenNamedEntry(kSwitchRecordEntry, kHostEntryReadOnly));
  } catch (const Common::Error& error) {
    if (ErrorChainHasCode(error, kFileNotFound)) return {};
    ThrowUnusableEntry(TARVO_SWITCH_SITE("ReadSwitchRecord"), kSwitchRecordEntry, error);
  }
  if (file->HasError()) {
    const Common::Error error = TakeFileObjectError(*file);
    if (ErrorChainHasCode(error, kFileNotFound)) return {};
    ThrowUnusableEntry(TARVO_SWITCH_SITE("ReadSwitchRecord"), kSwitchRecordEntry, error);
  }
  const std::uint64_t size = file->GetSize();
  if (file->HasError()) {
    ThrowUnusableEntry(TARVO_SWITCH_SITE("ReadSwitchRecord"), kSwitchRecordEntry,
                       TakeFileObjectError(*file));
  }
  if (size == 0) return {};
  // One byte more than a record may hold tells an overlong entry from a whole record.
  const auto wanted =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(size, kMaxRecordBytes + 1));
  std::string bytes(wanted, '\0');
  try {
    CheckedSeek(TARVO_SWITCH_SITE("ReadSwitchRecord"), *file, 0);
    bytes.resize(
        CheckedReadUpTo(TARVO_SWITCH_SITE("ReadSwitchRecord"), *file, bytes.data(), wanted));
  } catch (const Common::Error& error) {
    ThrowUnusableEntry(TARVO_SWITCH_SITE("ReadSwitchRecord"), kSwitchRecordEntry, error);
  }
  bool damaged = false;
  std::optional<std::vector<SwitchedEntry>> entries = DecodeSwitchRecord(bytes, &damaged);
  if (damaged) {
    // As good as no record: what the live entries hold is all there is. But a backup that was
    // saved is gone, and someone must hear of it.
    TraceError(kWarningLevel, InitErrorWithMessage(TARVO_SWITCH_SITE("ReadSwitchRecord"),
                                                   kArchiveSwitchDamagedErrorCode,
                                                   GetMessageText(kMsgSwitchRecordDamaged)));
  }
  return entries;
}

namespace {

// `CheckSwitch`; with `copies`, each shadow is read through into a private copy, which is held to
// the digests and judged in its place.
void CheckShadows(HostArchive& archive, const std::vector<SwitchedEntry>& entries,
                  SwitchCheck whose, const ContentReaders& readers, VerifiedShadows* copies) {
  const Common::LineTag site = TARVO_SWITCH_SITE("CheckSwitch");
  const auto changed = [](const SwitchedEntry& entry) {
    return FormatWithArgument(GetMessageText(kMsgOwnShadowChanged),
                              Utf16(ShadowEntryName(entry.name)));
  };
  std::set<std::string_view> seen;
  for (const SwitchedEntry& entry : entries) {
    const std::u16string name = Utf16(entry.name);
    if (!IsSwitchedEntryName(entry.name)) {
      const std::u16string text = FormatWithArgument(GetMessageText(kMsgSwitchEntryNotOwn), name);
      Refuse(site, whose, text, text);
    }
    if (!seen.insert(entry.name).second) {
      const std::u16string text = FormatWithArgument(GetMessageText(kMsgSwitchEntryTwice), name);
      Refuse(site, whose, text, text);
    }
    const std::string shadow = ShadowEntryName(entry.name);
    if (!entry.digested) {
      const std::u16string text =
          FormatWithArgument(GetMessageText(kMsgSwitchRecordUndigested), Utf16(shadow));
      Refuse(site, whose, text, text);
    }
    const std::optional<std::uint64_t> shadow_size = EntrySize(archive, shadow);
    if (!shadow_size.has_value()) {
      Refuse(site, whose,
             FormatWithArgument(GetMessageText(kMsgSwitchShadowMissing), Utf16(shadow)),
             changed(entry));
    }
    if (*shadow_size != entry.size) {
      Refuse(site, whose,
             FormatMessageText(GetMessageText(kMsgSwitchShadowSize),
                               {Utf16(shadow), Utf16(std::to_string(*shadow_size)),
                                Utf16(std::to_string(entry.size))}),
             changed(entry));
    }
    if (entry.size != 0) continue;
    // An emptied shadow is what every finished switch leaves: a record naming one would wipe the
    // database it shadows.
    const std::optional<std::uint64_t> live_size = EntrySize(archive, entry.name);
    if (live_size.value_or(0) != 0) {
      const std::u16string text = FormatWithTwoArguments(GetMessageText(kMsgSwitchEmptiesDatabase),
                                                         name, Utf16(std::to_string(*live_size)));
      Refuse(site, whose, text, text);
    }
  }
  // A record found may give any size: the headers bound what is read through, so that a shadow
  // of zeros, of another file or a sparse one is refused before anything else is read.
  const auto refuse_unsound = [&](const std::string& shadow, const std::u16string& damage) {
    Refuse(site, whose,
           FormatWithTwoArguments(GetMessageText(kMsgSwitchShadowUnsound), Utf16(shadow), damage),
           FormatWithTwoArguments(GetMessageText(kMsgOwnShadowUnsound), Utf16(shadow), damage));
  };
  const auto unsound = [&](const SwitchedEntry& entry, DatabaseCheck check,
                           const ScratchCopy* copy) {
    const std::string shadow = ShadowEntryName(entry.name);
    const auto reader = readers.find(entry.name);
    if (reader == readers.end() && whose == SwitchCheck::kFound &&
        LooksEncrypted(archive, shadow, entry.size)) {
      return;
    }
    const StoredContentReader& read_as =
        reader == readers.end() ? StoredContentReader() : reader->second;
    std::optional<std::u16string> damage;
    try {
      damage = copy == nullptr ? FindDatabaseDamage(archive, shadow, entry.size, check, read_as)
                               : FindDatabaseDamage(std::shared_ptr<ri_file>(copy->Open(site)),
                                                    entry.size, check, read_as);
    } catch (const Common::Error& error) {
      ThrowUnusableEntry(site, shadow, error);
    }
    if (damage.has_value()) refuse_unsound(shadow, *damage);
  };
  if (whose == SwitchCheck::kFound) {
    for (const SwitchedEntry& entry : entries) unsound(entry, DatabaseCheck::kHeader, nullptr);
  }
  const auto refuse_content = [&](const SwitchedEntry& entry) {
    Refuse(site, whose,
           FormatWithArgument(GetMessageText(kMsgSwitchShadowContent),
                              Utf16(ShadowEntryName(entry.name))),
           changed(entry));
  };
  // The heads of all first: a shadow changed at its start shows there without the others being
  // read through.
  for (const SwitchedEntry& entry : entries) {
    if (!ShadowMatches(archive, entry, true)) refuse_content(entry);
  }
  if (copies == nullptr) {
    for (const SwitchedEntry& entry : entries) {
      if (!ShadowMatches(archive, entry, false)) refuse_content(entry);
    }
    // What the save wrote, as it wrote it: only now may it be taken for a database.
    for (const SwitchedEntry& entry : entries) unsound(entry, DatabaseCheck::kWhole, nullptr);
    return;
  }
  for (const SwitchedEntry& entry : entries) {
    ContentDigest digest;
    // A failure names the shadow (the host's) or the scratch file (a full scratch space); either
    // way nothing was written over a live entry.
    // A plain database that carries page checksums is held to them as it is copied, its header
    // judged on the copy; any other (encrypted, or written before) is judged whole on the copy.
    const bool plain = readers.count(entry.name) == 0;
    std::optional<PageChecksumScan> pages;
    bool first = true;
    std::unique_ptr<ScratchCopy> copy = ScratchCopy::TakeWhole(
        archive, ShadowEntryName(entry.name), site, [&](const char* data, std::uint32_t size) {
          digest.Update(data, size);
          if (std::exchange(first, false) && plain) {
            const std::optional<std::uint32_t> page_size =
                ChecksummedPageSize(std::string_view(data, size));
            if (page_size.has_value()) pages.emplace(*page_size);
          }
          if (pages.has_value()) pages->Update(data, size);
        });
    if (digest.bytes() != entry.size || digest.head() != entry.head_digest ||
        digest.whole() != entry.digest) {
      refuse_content(entry);
    }
    if (!pages.has_value()) {
      unsound(entry, DatabaseCheck::kWhole, copy.get());
    } else if (pages->first_failed().has_value()) {
      refuse_unsound(ShadowEntryName(entry.name),
                     FormatWithArgument(GetMessageText(kMsgDatabasePageUnsealed),
                                        Utf16(std::to_string(*pages->first_failed()))));
    } else {
      unsound(entry, DatabaseCheck::kHeader, copy.get());
    }
    copies->emplace(entry.name, std::move(copy));
  }
}

}  // namespace

void CheckSwitch(HostArchive& archive, const std::vector<SwitchedEntry>& entries, SwitchCheck whose,
                 const ContentReaders& readers) {
  CheckShadows(archive, entries, whose, readers, nullptr);
}

VerifiedShadows CheckAndCopySwitch(HostArchive& archive, const std::vector<SwitchedEntry>& entries,
                                   SwitchCheck whose, const ContentReaders& readers) {
  VerifiedShadows copies;
  CheckShadows(archive, entries, whose, readers, &copies);
  return copies;
}

bool SwitchCopied(HostArchive& archive, const std::vector<SwitchedEntry>& entries) {
  try {
    for (const SwitchedEntry& entry : entries) {
      if (!IsSwitchedEntryName(entry.name) || !entry.digested ||
          EntrySize(archive, entry.name) != entry.size) {
        return false;
      }
      // Read through only as far as its header vouches for: a live entry as sparse as the shadow
      // it would stand for is no copy of it either.
      if (!LooksEncrypted(archive, entry.name, entry.size) &&
          FindDatabaseDamage(archive, entry.name, entry.size, DatabaseCheck::kHeader)) {
        return false;
      }
      const SwitchedEntry live = DigestEntry(archive, entry.name, entry);
      if (live.size != entry.size || live.head_digest != entry.head_digest ||
          live.digest != entry.digest) {
        return false;
      }
    }
  } catch (const Common::Error& error) {
    TraceError(kWarningLevel, error);
    return false;
  }
  return true;
}

void WriteSwitchRecord(HostArchive& archive, const std::vector<SwitchedEntry>& entries) {
  const std::string bytes = EncodeSwitchRecord(entries);
  std::unique_ptr<rio_file> file = OpenSound(archive, kSwitchRecordEntry, kHostEntryReadWrite,
                                             TARVO_SWITCH_SITE("WriteSwitchRecord"));
  file->Truncate(0);
  CheckFile(*file, TARVO_SWITCH_SITE("WriteSwitchRecord"));
  CheckedSeek(TARVO_SWITCH_SITE("WriteSwitchRecord"), *file, 0);
  CheckedWrite(TARVO_SWITCH_SITE("WriteSwitchRecord"), *file, bytes.data(),
               static_cast<std::uint32_t>(bytes.size()));
  CheckedFlush(TARVO_SWITCH_SITE("WriteSwitchRecord"), *file);
}

void FinishFoundSwitch(HostArchive& archive, const std::vector<SwitchedEntry>& entries,
                       const std::function<void()>& require_lock) {
  // All of it before any copy: a switch refused halfway would leave the live entries mixed.
  const std::optional<VerifiedShadows> verified = CheckFoundSwitch(archive, entries);
  if (verified.has_value()) CopyShadows(archive, entries, *verified, require_lock);
  require_lock();
  ClearSwitch(archive, entries, require_lock);
}

void FinishOwnSwitch(HostArchive& archive, const std::vector<SwitchedEntry>& entries,
                     const VerifiedShadows& verified, const std::function<void()>& require_lock,
                     const std::function<void()>& before_clearing) {
  CopyShadows(archive, entries, verified, require_lock);
  require_lock();
  if (before_clearing) before_clearing();
  ClearSwitch(archive, entries, require_lock);
}

}  // namespace AppBackup::Detail
