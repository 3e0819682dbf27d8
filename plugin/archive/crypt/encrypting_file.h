// The write side of encrypted archive files (decrypting_file.h has the layout): an output file,
// and a read-write file that an archive is read from and appended to. Both answer "AGPI" (16 for
// an AES key, else 0) and pass the writer's "WPAD", "FLEN" and "HDCH" to the encrypting file; a
// flush first completes the last cipher block, so the file always ends on a whole block. A
// password key (format 0) writes in clear: see decrypting_file.h.
//
// The wrappers own the caller's file from a successful wrap on. While a wrapper's slot holds an
// error nothing is forwarded and counts are 0; after an inner write failed, nothing more is ever
// written. No locks: AutoRewindingRioFileWrapper serialises a read-write file's users.
#pragma once

#include <memory>

#include "platform/hostcommon/error.h"
#include "plugin/archive/block/archive_stream.h"
#include "plugin/file/model/file_object.h"

namespace ArchiveApi {

// On success `file` holds the encrypting file over the one it held. No file or no key fails with
// 0x40007, and so does an encrypting file that cannot be made; `file` then keeps its file.
Common::Error WrapForEncryption(std::unique_ptr<o_file>& file, const EncryptionSettings& settings);

// On success `file` holds the read-write file over the one it held. Reads start behind the
// encryption data block when `skip_data_block` (an archive opened for update), else at the end of
// the file (a new archive whose block was just written); that position is the data start "GDSP"
// answers and below which neither storage release ("SDAT", "SHLS") nor Truncate reach. No file or
// no key fails with 0x40007 and `file` keeps its file; any later failure (no valid block, a file
// error) fails with 0x40007 too, and the file is closed.
Common::Error WrapForEncryptionAndDecryption(std::unique_ptr<rio_file>& file,
                                             const EncryptionSettings& settings,
                                             bool skip_data_block);

}  // namespace ArchiveApi
