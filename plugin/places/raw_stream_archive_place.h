// The cache directory of raw-stream places and the dumps of their cached streams.
//
// A `ReadOnlyRawStreamArchivePlace` serves one raw stream read-only and may keep cached copies of
// it below the temporary directory, in "archives" (or "archives/<subdirectory>"). When that
// directory holds "archive_cache.config" whose root element has an "enable-dump" child,
// `DumpCachedRawStream` copies a cached stream `s` to "NNN_<label>_s" beside it, NNN counting the
// dumps of `s` in "s_counter.dat" (u32, little-endian). Dumps never fail their caller: errors are
// traced at debug level as 0x15d0012 and dropped. All dumps of the process run one at a time.
// A cache file or the setting that is not a regular file (a link, a FIFO) is refused, never
// written through or waited on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "plugin/file/model/dir_object.h"
#include "plugin/places/archive_place.h"

namespace AppBackup {

struct RawStreamCacheLocation {
  std::u16string subdirectory;         // may be empty
  std::unique_ptr<rio_dir> directory;  // opened on first use, then kept
};

// The cache state of a raw-stream place; how the stream itself is served is the subclass's.
class ReadOnlyRawStreamArchivePlace : public SimpleArchivePlaceBase {
 public:
  // Without a cache subdirectory the place keeps no cache.
  explicit ReadOnlyRawStreamArchivePlace(std::optional<std::u16string> cache_subdirectory);

 protected:
  // The cache file `name`, opened or created (not truncated). Throws when the place keeps no
  // cache or the file cannot be had. Callers outside a dump guard their own use.
  std::unique_ptr<rio_file> OpenCacheFile(const std::u16string& name);

 private:
  friend void DumpCachedRawStream(std::shared_ptr<ArchivePlace> place, const std::u16string& name,
                                  const std::u16string& label);
  void ReadDumpEnabledSetting();
  void Dump(const std::u16string& name, const std::u16string& label);

  std::optional<RawStreamCacheLocation> location_;
  bool dump_setting_pending_ = true;
  bool dump_enabled_ = false;
};

// Finds the raw-stream place below any decorators of `place`; without one, does nothing.
void DumpCachedRawStream(std::shared_ptr<ArchivePlace> place, const std::u16string& name,
                         const std::u16string& label);

}  // namespace AppBackup
