// Whole data objects encrypted with an AES data key, as item blobs are stored:
//
//   | leading block (16) | AES-CBC of the data and its PKCS #7 padding (1 to 16 bytes of value n) |
//
// so L data bytes take 32 + 16 x floor(L / 16) bytes. The writer pads and closes the segment at
// its Flush; the reader takes the leading block as the chaining value and strips the padding. Both
// keep errors in their slot (the wrapped file's moved in): 0x2070007 after Flush, 0x2070009 for bad
// padding or a stream that ends inside a block (cause 0x40002), 0x40002 for a stream shorter than
// its leading block and one more. One thread at a time.
#pragma once

#include <memory>

#include "plugin/file/model/file_object.h"
#include "plugin/streams/crypt/data_key.h"

namespace Crypto {

// Throws 0x2070009 for a key that is not an AES key (a password key would write the data in
// clear), 0x2070002 when the encryptor cannot start.
std::unique_ptr<o_file> CreateAESEncryptingOFile(std::shared_ptr<o_file> target,
                                                 const DataKey& key);

// Throws 0x2070009 for a key that is not a valid AES key.
std::unique_ptr<i_file> CreateAESDecryptingIFile(std::shared_ptr<i_file> source,
                                                 const DataKey& key);

}  // namespace Crypto
