// The reader of the segmented AES-CBC file (file_encryptor.h): a random-access file whose byte at
// position x is the plain byte of the inner file's position x. Any block decrypts on its own from
// the cipher block before it, so seeks cost nothing and positional reads run concurrently.
// Read-ahead advice ("ADVS"), preloading ("PRLD") and volume bounds ("GVBN") reach the inner file
// rewritten into the cipher ranges that decryption needs.
//
// An inner file that lends its bytes in memory ("MVEW") is decrypted from them straight into the
// caller's buffer; any other is read into that buffer and decrypted there.
//
// Read, the seeks and IOCTL serve one caller at a time and keep errors in the slot (the inner
// file's moved in). The positional reader ("PRED" answers it) may be called from many threads at
// once, beside Read, when the inner file's own positional reader allows that; it returns its
// error. Positions below 16 hold no data: reads there are refused with 0x4001f.
#pragma once

#include <memory>

#include "platform/hostcommon/error.h"
#include "plugin/file/model/file_object.h"
#include "plugin/streams/crypt/data_key.h"

namespace Crypto {

// With a format-1 key, `decryptor` becomes a new decryptor over `inner`, which the caller keeps
// alive longer; with a format-0 or 2 key nothing is wrapped (`decryptor` null). A null `inner`
// gives 0x40007, an invalid key 0x4000d.
Common::Error WrapForDecryption(ri_file* inner, const DataKey& key,
                                std::unique_ptr<ri_file>& decryptor);

}  // namespace Crypto
