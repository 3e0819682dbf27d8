// Archive streams: each of an archive's two files, owned by an `ArchiveApi::Stream` that knows
// whether the file is encrypted and hands it to the stream managers already wrapped for
// decryption or encryption. An encryption information block (type 0xE0) at offset 0 tells:
//
//   0  4  header word: nibble 0, type 0xE0, body length n (1 to 0xFFFFFF)
//   4  n  the key information (encryption parameters), opaque here
//
// The block is always in clear; everything behind it goes through the wrapper of the
// `ArchiveFileCrypto` the stream was given. Without one, wrapping counts as failed (the getters
// answer none) and `SetEncryption` fails with 0x1703E9. Construction errors are thrown; key
// operations return their errors. Set up by one thread; no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/hostcommon/error.h"
#include "plugin/file/model/file_object.h"
#include "plugin/streams/crypt/data_key.h"
#include "plugin/streams/crypt/key_recovery.h"

namespace Crypto {

class EncryptedObjectCreator {
 public:
  virtual ~EncryptedObjectCreator() = default;
  virtual Common::Error SetEncryption(const KeyProtectionSettings& settings) = 0;
};

}  // namespace Crypto

namespace ArchiveApi {

// The key state of a stream: the algorithm id of the settings the key came from, and the key.
struct EncryptionSettings {
  uint32_t algorithm = 0;
  Crypto::DataKey key;
};

// Key generation and the file wrappers of encrypted archive files.
class ArchiveFileCrypto {
 public:
  virtual ~ArchiveFileCrypto() = default;
  // A new data key into `settings` and the key information protecting it; settings without
  // protectors leave both empty.
  virtual Common::Error GenerateEncryptionParameters(
      const Crypto::KeyProtectionSettings& protection, EncryptionSettings& settings,
      Crypto::EncryptionParameters& information) = 0;
  // On success `file` holds the decrypting file over the old one.
  virtual Common::Error WrapArchiveForDecryption(std::unique_ptr<ri_file>& file,
                                                 const EncryptionSettings& settings) = 0;
  // On success `file` holds the encrypting and decrypting file over the old one;
  // `skip_data_block` for a file whose block was written before this stream took it.
  virtual Common::Error WrapForEncryptionAndDecryption(std::unique_ptr<rio_file>& file,
                                                       const EncryptionSettings& settings,
                                                       bool skip_data_block) = 0;
};

// `IsEncrypted`, `GetKeyInformation` (0x1703E9 when not encrypted) and `SetRecoveredKey` (checked
// against the key information) come from the opener.
class Stream : public virtual Crypto::EncryptedObjectOpener {
 public:
  // The level the output archive makes this stream's manager with; 1 at first.
  virtual void SetCompressionLevel(uint32_t level) = 0;
  virtual uint32_t GetCompressionLevel() = 0;
  // The read-write file's output side and its size as the write position; none without one.
  virtual rio_file* GetOutputFile(uint64_t& position) = 0;
  virtual ri_file* GetInputFile() = 0;
  virtual rio_file* GetReadWriteFile() = 0;
  // True at the end of the data (0x40002 held by the file) or without a file.
  virtual bool IsEndOfData() = 0;
};

class NewStream : public virtual Stream, public virtual Crypto::EncryptedObjectCreator {};

// AES-CBC key generation and wrappers, shared by every stream. Defined by the engine above this
// layer (plugin/archive/crypt): a caller that leaves the crypto out links `tarvo_archive`.
std::shared_ptr<ArchiveFileCrypto> DefaultArchiveFileCrypto();

// Each throws 0x1703E9 without a file, and the errors of reading the information block
// (0x1703F0, 0x1703EC). A null `crypto` leaves encrypted files unwrapped (no file handed out).
std::unique_ptr<Stream> OpenReadStream(
    std::unique_ptr<ri_file> file,
    std::shared_ptr<ArchiveFileCrypto> crypto = DefaultArchiveFileCrypto());
std::unique_ptr<Stream> OpenUpdateStream(
    std::unique_ptr<rio_file> file,
    std::shared_ptr<ArchiveFileCrypto> crypto = DefaultArchiveFileCrypto());
std::unique_ptr<NewStream> CreateNewStream(
    std::unique_ptr<rio_file> file,
    std::shared_ptr<ArchiveFileCrypto> crypto = DefaultArchiveFileCrypto());

}  // namespace ArchiveApi
