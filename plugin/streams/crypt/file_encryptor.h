// The segmented AES-CBC file: an output file that encrypts what is written to it into an inner
// file, position for position, so that a reader can seek in the encrypted file as in the plain
// one. A segment ("WPAD") starts with random alignment bytes up to a 16-byte boundary and a leading
// block of random plain text that seeds the CBC chain; the block at aligned position b decrypts as
// AES^-1(C[b]) xor C[b - 16]. "FLEN" completes the last block with zeros and closes the segment;
// nothing in the file marks segments.
//
// Use: "WPAD", Write any number of times, "FLEN", further segments, then Flush. The encryptor keeps
// errors in its slot (the inner file's moved in) and never closes or owns the inner file. A write
// the inner file fails stops the encryptor for good: the cipher text is cut at a point it cannot
// know, so every later Write, Flush and request of its own records that failure again, even after
// the owner cleared the slot. One thread at a time.
#pragma once

#include <memory>

#include "platform/hostcommon/error.h"
#include "plugin/file/model/file_object.h"
#include "plugin/streams/crypt/data_key.h"

namespace Crypto {

// With a format-1 key, `encryptor` becomes a new encryptor over `inner`, which the caller keeps
// alive longer; with a format-0 or 2 key nothing is wrapped (`encryptor` null). A null `inner`
// gives 0x40007, an invalid key 0x4000d.
Common::Error WrapForEncryption(o_file* inner, const DataKey& key,
                                std::unique_ptr<o_file>& encryptor);

}  // namespace Crypto
