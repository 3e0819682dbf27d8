#include "plugin/places/internal/scratch_copy.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "plugin/file/local/posix_file.h"
#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/file/operations/checked_operations.h"
#include "plugin/file/paths/named_file_error.h"
#include "plugin/file/scratch/temp_file.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/trace.h"
#include "plugin/foundation/errors/utf8.h"
#include "plugin/places/internal/host_entry.h"

namespace AppBackup::Detail {
namespace {

// As the switch copies: large enough for few calls, small enough to stay in the core's cache.
constexpr std::uint32_t kScratchCopyChunkBytes = 1 << 18;
constexpr std::int32_t kScratchWarningLevel = 3;

// A file of the temporary directory, unlinked as soon as it is made: nothing else can open it.
// `name` receives the path it was made under.
std::unique_ptr<posix_file> CreateUnnamedScratchFile(const Common::LineTag& site,
                                                     std::string& name) {
  const std::unique_ptr<rio_dir> directory = OpenDefaultTempDirectory(site);
  const char16_t* path = directory->GetPath();
  name = (path == nullptr ? std::string(".") : ConvertToUtf8(path)) + "/read-XXXXXX";
  const int descriptor = mkostemp(name.data(), O_CLOEXEC);
  if (descriptor == -1) {
    throw InitErrorWithAnsiMessage(site, kFileCreateError,
                                   ("Cannot create a scratch file in '" +
                                    name.substr(0, name.rfind('/')) + "': " + strerror(errno) + ".")
                                       .c_str());
  }
  unlink(name.c_str());
  return std::make_unique<posix_file>(descriptor, true);
}

// Throws what `read` throws as the `NamedFileError` of `entry`: the host's failure, not the
// scratch space's.
template <typename Read>
auto FromEntry(const Common::LineTag& site, const std::string& entry, Read read) {
  try {
    return read();
  } catch (const Common::Error& cause) {
    throw NamedFileError(site, NamedFile::kArchiveEntry, entry, cause);
  }
}

}  // namespace

std::unique_ptr<ScratchCopy> ScratchCopy::Take(HostArchive& archive, const std::string& entry,
                                               const Common::LineTag& site,
                                               Common::Error* without_room) {
  Common::Error none;
  return Copy(archive, entry, site, {}, without_room == nullptr ? &none : without_room);
}

std::unique_ptr<ScratchCopy> ScratchCopy::TakeWhole(HostArchive& archive, const std::string& entry,
                                                    const Common::LineTag& site,
                                                    const ChunkSeen& seen) {
  return Copy(archive, entry, site, seen, nullptr);
}

std::unique_ptr<ScratchCopy> ScratchCopy::Copy(HostArchive& archive, const std::string& entry,
                                               const Common::LineTag& site, const ChunkSeen& seen,
                                               Common::Error* without_room) {
  std::unique_ptr<rio_file> source = OpenSoundEntry(archive, entry, kHostEntryReadOnly, site);
  FromEntry(site, entry, [&] { return CheckedSeek(site, *source, 0); });
  // A full scratch space, most likely: the caller reads in place, or hears of it.
  const auto no_room = [&](const Common::Error& error) -> std::unique_ptr<ScratchCopy> {
    if (without_room == nullptr) throw error;
    TraceError(kScratchWarningLevel, error);
    *without_room = error;
    return nullptr;
  };
  std::unique_ptr<posix_file> file;
  std::string name;
  try {
    file = CreateUnnamedScratchFile(site, name);
  } catch (const Common::Error& error) {
    return no_room(error);
  }
  std::vector<char> buffer(kScratchCopyChunkBytes);
  for (;;) {
    const std::uint32_t got = FromEntry(site, entry, [&] {
      return CheckedReadUpTo(site, *source, buffer.data(), kScratchCopyChunkBytes);
    });
    if (got == 0) break;
    if (seen) seen(buffer.data(), got);
    try {
      CheckedWrite(site, *file, buffer.data(), got);
    } catch (const Common::Error& error) {
      // The file's name is gone with it, but its folder says where room is short.
      return no_room(NamedFileError(site, NamedFile::kScratchFile, name, error));
    }
  }
  return std::unique_ptr<ScratchCopy>(new ScratchCopy(std::move(file)));
}

std::unique_ptr<rio_file> ScratchCopy::Open(const Common::LineTag& site) const {
  // The file has no name left: its descriptor's link in /proc opens it anew, with a position of
  // its own (a duplicated descriptor would share one).
  const std::string path = "/proc/self/fd/" + std::to_string(file_->GetDescriptor());
  const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor == -1) {
    throw InitErrorWithAnsiMessage(
        site, kFileOpenError,
        ("Cannot open the scratch copy '" + path + "': " + strerror(errno) + ".").c_str());
  }
  return std::make_unique<posix_file>(descriptor, true);
}

}  // namespace AppBackup::Detail
