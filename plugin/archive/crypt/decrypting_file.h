// The read side of an encrypted archive file. The file opens with the encryption data block, in
// clear (little-endian):
//
//   0      4  block header word: compression bits 0, type 0xE0, key information length n
//   4      n  key information (encryption_parameters.h)
//   4 + n     AES keys only: filler up to and including its first non-zero byte
//
// and the archive data, encrypted with the data key, follows. A password key (format 0) stores
// the data in clear behind the block: such archives are still read, never written anew.
// Errors are returned (code 0 on success), never thrown; one thread at a time per file.
#pragma once

#include <memory>

#include "platform/hostcommon/error.h"
#include "plugin/archive/block/archive_stream.h"
#include "plugin/file/model/file_object.h"

namespace ArchiveApi {

// Places `file` at the start of the archive data, behind the block; `block_cipher` for an AES
// key, whose filler is consumed too. A file that does not start with a whole block fails with
// 0x40007.
Common::Error SkipEncryptionDataBlock(ri_file& file, bool block_cipher);

// On success `file` holds a file that reads the archive data in clear over the one it held,
// answering "AGPI" (16 for an AES key, else 0) and "GDSP" (the position of the file when it was
// wrapped). On failure `file` keeps its file. Errors of the file while it is wrapped wait in the
// new file's slot.
Common::Error WrapArchiveForDecryption(std::unique_ptr<ri_file>& file,
                                       const EncryptionSettings& settings);

}  // namespace ArchiveApi
