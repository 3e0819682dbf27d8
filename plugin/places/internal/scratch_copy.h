// A private copy of an archive entry: the entry's bytes, read through once, in a scratch file of
// the temporary directory that no name reaches (it goes with the copy, and with the process when
// that is killed), so that later changes to the entry do not reach what its taker reads: a reader's
// databases, and a switch's shadows as their check read them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "plugin/file/local/posix_file.h"
#include "plugin/foundation/errors/error_site.h"
#include "plugin/places/host_archive.h"

namespace AppBackup::Detail {

class ScratchCopy {
 public:
  // The copy of `entry`; null, the error traced as a warning (and put into `without_room` when
  // given), when the scratch space cannot hold it (the caller then reads the entry in place).
  // Throws 0x15d0130 naming the entry when the host fails to open or read it.
  static std::unique_ptr<ScratchCopy> Take(HostArchive& archive, const std::string& entry,
                                           const Common::LineTag& site,
                                           Common::Error* without_room = nullptr);
  // The copy of `entry`, each chunk handed to `seen` as it is copied, for a caller that must have
  // it: a scratch space that cannot hold it is thrown, as the host's failures are.
  using ChunkSeen = std::function<void(const char* data, std::uint32_t size)>;
  static std::unique_ptr<ScratchCopy> TakeWhole(HostArchive& archive, const std::string& entry,
                                                const Common::LineTag& site, const ChunkSeen& seen);

  // The copy, read through an open of its own (from its start, with a position of its own).
  std::unique_ptr<rio_file> Open(const Common::LineTag& site) const;

 private:
  static std::unique_ptr<ScratchCopy> Copy(HostArchive& archive, const std::string& entry,
                                           const Common::LineTag& site, const ChunkSeen& seen,
                                           Common::Error* without_room);
  explicit ScratchCopy(std::unique_ptr<posix_file> file) : file_(std::move(file)) {}

  std::unique_ptr<posix_file> file_;
};

}  // namespace AppBackup::Detail
