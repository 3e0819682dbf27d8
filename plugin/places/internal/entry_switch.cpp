#include "plugin/places/internal/entry_switch.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/file/model/file_object.h"
#include "plugin/file/operations/checked_operations.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/trace.h"
#include "plugin/items/storage_object_names.h"

namespace AppBackup::Detail {
namespace {

constexpr std::uint64_t kSiteConstant = 0x5B0E7C39D14A26F8;
#define TARVO_SWITCH_SITE(function) TARVO_ERROR_SITE_AT(kSiteConstant, function, __LINE__)

constexpr char kMagic[] = "TVSWITCH";
constexpr std::size_t kMagicBytes = 8;
constexpr std::uint32_t kFormatVersion = 1;
constexpr std::size_t kHeaderBytes = kMagicBytes + 4 + 4;
constexpr std::size_t kCrcBytes = 4;
constexpr std::size_t kMaxRecordBytes =
    kHeaderBytes + kMaxSwitchedEntries * (4 + kMaxEntryNameBytes + 8 + 4) + kCrcBytes;
// As the copy back's own chunks: a 256 MiB database takes 256 reads and writes, not 4,096.
constexpr std::uint32_t kCopyChunkBytes = 1 << 20;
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
    if (bytes_.size() - position_ < size) return false;
    text.assign(bytes_.substr(position_, size));
    position_ += size;
    return true;
  }
  bool AtEnd() const { return position_ == bytes_.size(); }

 private:
  template <typename Number>
  bool ReadNumber(Number& value) {
    if (bytes_.size() - position_ < sizeof(Number)) return false;
    value = 0;
    for (std::size_t i = 0; i < sizeof(Number); ++i) {
      value |= static_cast<Number>(static_cast<unsigned char>(bytes_[position_ + i])) << (8 * i);
    }
    position_ += sizeof(Number);
    return true;
  }

  std::string_view bytes_;
  std::size_t position_ = 0;
};

[[noreturn]] void ThrowInvalidEntry(const Common::LineTag& site, const Common::Error& cause) {
  Common::Error error =
      InitErrorWithMessage(site, kInvalidFileError, GetMessageText(kMsgInvalidFileDetected));
  throw SetErrorCause(error, cause);
}

std::unique_ptr<rio_file> OpenSound(HostArchive& archive, const std::string& name,
                                    std::int32_t mode, const Common::LineTag& site) {
  std::unique_ptr<rio_file> file(archive.OpenNamedEntry(name, mode));
  if (file->HasError()) ThrowInvalidEntry(site, TakeFileObjectError(*file));
  return file;
}

void CheckFile(file_object& file, const Common::LineTag& site) {
  if (file.HasError()) ThrowInvalidEntry(site, TakeFileObjectError(file));
}

void CopyShadowOverLive(HostArchive& archive, const SwitchedEntry& entry) {
  std::unique_ptr<rio_file> shadow = OpenSound(archive, ShadowEntryName(entry.name),
                                               kHostEntryReadOnly, TARVO_SWITCH_SITE("Finish"));
  const std::uint64_t size = shadow->GetSize();
  CheckFile(*shadow, TARVO_SWITCH_SITE("Finish"));
  if (size != entry.size) {
    // The record was written only after the shadow was flushed whole: something else cut it.
    ThrowInvalidEntry(TARVO_SWITCH_SITE("Finish"),
                      InitError(TARVO_SWITCH_SITE("Finish"), kFileReadError));
  }
  std::unique_ptr<rio_file> live =
      OpenSound(archive, entry.name, kHostEntryReadWrite, TARVO_SWITCH_SITE("Finish"));
  if (entry.hdch_value != kNoHdchValue) {
    SendHdchRequest(TARVO_SWITCH_SITE("Finish"), *live, entry.hdch_value);
  }
  CheckedSeek(TARVO_SWITCH_SITE("Finish"), *shadow, 0);
  CheckedSeek(TARVO_SWITCH_SITE("Finish"), *live, 0);
  std::vector<char> buffer(kCopyChunkBytes);
  for (std::uint64_t left = size; left > 0;) {
    const auto chunk = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, kCopyChunkBytes));
    CheckedRead(TARVO_SWITCH_SITE("Finish"), *shadow, buffer.data(), chunk);
    CheckedWrite(TARVO_SWITCH_SITE("Finish"), *live, buffer.data(), chunk);
    left -= chunk;
  }
  live->Truncate(size);
  CheckFile(*live, TARVO_SWITCH_SITE("Finish"));
  CheckedFlush(TARVO_SWITCH_SITE("Finish"), *live);
}

// `durable`: flushed, for an entry whose emptiness must outlast a crash.
void EmptyEntry(HostArchive& archive, const std::string& name, bool durable,
                const Common::LineTag& site) {
  std::unique_ptr<rio_file> file = OpenSound(archive, name, kHostEntryReadWrite, site);
  file->Truncate(0);
  CheckFile(*file, site);
  if (durable) CheckedFlush(site, *file);
}

}  // namespace

std::string ShadowEntryName(const std::string& entry) { return entry + kShadowSuffix; }

std::string EncodeSwitchRecord(const std::vector<SwitchedEntry>& entries) {
  std::string out(kMagic, kMagicBytes);
  PutU32(out, kFormatVersion);
  PutU32(out, static_cast<std::uint32_t>(entries.size()));
  for (const SwitchedEntry& entry : entries) {
    PutU32(out, static_cast<std::uint32_t>(entry.name.size()));
    out += entry.name;
    PutU64(out, entry.size);
    PutU32(out, entry.hdch_value);
  }
  PutU32(out, Crc(out));
  return out;
}

std::optional<std::vector<SwitchedEntry>> DecodeSwitchRecord(std::string_view bytes) {
  if (bytes.size() < kHeaderBytes + kCrcBytes || bytes.size() > kMaxRecordBytes) return {};
  if (bytes.substr(0, kMagicBytes) != std::string_view(kMagic, kMagicBytes)) return {};
  const std::string_view body = bytes.substr(0, bytes.size() - kCrcBytes);
  RecordReader crc_reader(bytes.substr(body.size()));
  std::uint32_t crc = 0;
  if (!crc_reader.U32(crc) || crc != Crc(body)) return {};

  RecordReader reader(body.substr(kMagicBytes));
  std::uint32_t version = 0;
  std::uint32_t count = 0;
  if (!reader.U32(version) || version != kFormatVersion) return {};
  if (!reader.U32(count) || count > kMaxSwitchedEntries) return {};
  std::vector<SwitchedEntry> entries(count);
  for (SwitchedEntry& entry : entries) {
    std::uint32_t length = 0;
    if (!reader.U32(length) || length == 0 || length > kMaxEntryNameBytes) return {};
    if (!reader.Text(length, entry.name) || !reader.U64(entry.size) ||
        !reader.U32(entry.hdch_value)) {
      return {};
    }
    // A name that reached the host would go there as far as its first NUL only.
    if (entry.name.find('\0') != std::string::npos) return {};
  }
  if (!reader.AtEnd()) return {};
  return entries;
}

std::optional<std::vector<SwitchedEntry>> ReadSwitchRecord(HostArchive& archive) {
  std::unique_ptr<rio_file> file;
  try {
    file.reset(archive.OpenNamedEntry(kSwitchRecordEntry, kHostEntryReadOnly));
  } catch (const Common::Error& error) {
    if (ErrorChainHasCode(error, kFileNotFound)) return {};
    throw;
  }
  if (file->HasError()) {
    const Common::Error error = TakeFileObjectError(*file);
    if (ErrorChainHasCode(error, kFileNotFound)) return {};
    ThrowInvalidEntry(TARVO_SWITCH_SITE("ReadSwitchRecord"), error);
  }
  const std::uint64_t size = file->GetSize();
  CheckFile(*file, TARVO_SWITCH_SITE("ReadSwitchRecord"));
  if (size == 0 || size > kMaxRecordBytes) return {};
  std::string bytes(static_cast<std::size_t>(size), '\0');
  CheckedSeek(TARVO_SWITCH_SITE("ReadSwitchRecord"), *file, 0);
  const std::uint32_t done = CheckedReadUpTo(TARVO_SWITCH_SITE("ReadSwitchRecord"), *file,
                                             bytes.data(), static_cast<std::uint32_t>(size));
  bytes.resize(done);
  return DecodeSwitchRecord(bytes);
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

void FinishSwitch(HostArchive& archive, const std::vector<SwitchedEntry>& entries) {
  for (const SwitchedEntry& entry : entries) CopyShadowOverLive(archive, entry);
  EmptyEntry(archive, kSwitchRecordEntry, true, TARVO_SWITCH_SITE("FinishSwitch"));
  // Only room is at stake now, so no flush: a shadow a crash leaves full is emptied when the next
  // save reuses it, and without the record no one reads it.
  for (const SwitchedEntry& entry : entries) {
    try {
      EmptyEntry(archive, ShadowEntryName(entry.name), false, TARVO_SWITCH_SITE("FinishSwitch"));
    } catch (const Common::Error& error) {
      TraceError(kWarningLevel, error);
    }
  }
}

}  // namespace AppBackup::Detail
