// Names of the objects item storages keep on an archive place, and the "HDCH" control request
// they send to files opened for writing there. Names are UTF-16, numbers decimal and unpadded.
//
//   GetBunchName(4, GetRankBlobName(2));  // bunch_4_rank_2_blob
#pragma once

#include <cstdint>
#include <string>

#include "platform/hostcommon/error.h"

class file_object;

namespace AppBackup {

// "rank_{0}_blob".
std::u16string GetRankBlobName(std::uint32_t rank);
// "bunch_{0}_{1}"; the text is inserted as it stands, placeholders in it included.
std::u16string GetBunchName(std::uint64_t bunch, const std::u16string& text);
// Sends "HDCH" (the 8-byte block: code, then the value, little-endian) to the file. A file that
// does not know the request is no failure; any other error it records is raised at `site`.
void SendHdchRequest(const Common::LineTag& site, file_object& file, std::uint32_t value);

}  // namespace AppBackup
