// Decorators that undo and add blob encodings when item data is copied between storages:
// `CreateDecryptingDataReader` and `CreateDecompressingDataReader` read the plain bytes of the
// blobs of an encrypted or compressed source (an LZ4 frame or raw deflate, told apart by the LZ4
// magic number), and `CreateEncryptingItemWriter` AES-encrypts every blob written through it,
// whole or streamed; its child writers encrypt alike. Properties, attribute ranks and blob
// identities pass unchanged; only blob contents change.
//
// Keys are data keys (`Crypto::DataKey`, an AES key); each decorator keeps its own copy. Decoded
// blobs read forward only: a read behind the position raises 0x15d0016. A stream of the
// encrypting writer destroyed unclosed closes nothing. Each decorator and stream is used by one
// thread at a time. Errors: 0x15d0130 when an encrypting file cannot start (its error as cause),
// the AES files' key errors, file errors of the data, the wrapped objects' errors unchanged.
#pragma once

#include <memory>

#include "plugin/foundation/text/buffer.h"
#include "plugin/items/item_reader.h"
#include "plugin/items/item_writer.h"
#include "plugin/streams/crypt/data_key.h"
#include "plugin/streams/input_stream.h"
#include "plugin/streams/output_stream.h"

namespace AppBackup {

std::unique_ptr<DataReader> CreateDecompressingDataReader(std::shared_ptr<DataReader> source);
std::unique_ptr<DataReader> CreateDecryptingDataReader(std::shared_ptr<DataReader> source,
                                                       const Crypto::DataKey& key);
std::unique_ptr<ItemWriter> CreateEncryptingItemWriter(std::shared_ptr<ItemWriter> target,
                                                       const Crypto::DataKey& key);

// The AES encryption of `input` (null: empty), padded as the encrypting file pads.
std::unique_ptr<Buffer> EncryptBuffer(const Buffer* input, const Crypto::DataKey& key);
// A stream that encrypts into `target`; its Close completes the data and closes the target.
std::unique_ptr<OutputStream> DecorateOutputStreamWithEncryption(
    std::unique_ptr<OutputStream> target, const Crypto::DataKey& key);
std::unique_ptr<InputStream> DecorateInputStreamWithDecryption(std::shared_ptr<InputStream> source,
                                                               const Crypto::DataKey& key);
std::unique_ptr<InputStream> DecorateInputStreamWithDecompression(
    std::shared_ptr<InputStream> source);

}  // namespace AppBackup
