// Entries of the host archive opened with errors that name them: a host may show an error's first
// line alone, so that line names the entry and the cause.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/hostcommon/error.h"
#include "plugin/places/host_archive.h"

namespace AppBackup::Detail {

// The file, or the `NamedFileError` of `entry` with the file's error as cause (the file deleted).
std::unique_ptr<rio_file> RequireSoundEntry(std::unique_ptr<rio_file> file,
                                            const Common::LineTag& site, const std::string& entry);
// `entry` opened in `mode`; a failure, in the file's slot or thrown by the host, as the
// `NamedFileError` of `entry`.
std::unique_ptr<rio_file> OpenSoundEntry(HostArchive& archive, const std::string& entry,
                                         std::int32_t mode, const Common::LineTag& site);

}  // namespace AppBackup::Detail
