/*
 * Reads an encrypted archive file in two separate steps. SkipEncryptionDataBlock checks the header
 * word, then moves the file past the key information and, for a block cipher key, past the filler.
 * WrapArchiveForDecryption puts a DecryptionWrapper in place of the caller's file; it answers two
 * requests itself and passes the others on. The wrapper takes the position it finds as the data
 * start, so the file must stand behind the block before it is wrapped.
 */
#include "plugin/archive/crypt/decrypting_file.h"

#include "plugin/archive/block/archive_requests.h"
#include "plugin/archive/block/block_format.h"
#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/file/model/file_requests.h"
#include "plugin/file/wrappers/ri_file_delegate.h"
#include "plugin/foundation/errors/error_site.h"
#include "plugin/foundation/system/little_endian.h"
#include "plugin/streams/crypt/file_decryptor.h"

namespace ArchiveApi {
namespace {

constexpr uint64_t kSiteConstant = 0x1F6A3D58C09E72B4;

// The line is an explicit number that ends up in the error record, where the tests compare it, so
// each failing check passes its own.
Common::Error NoDataBlock(int32_t line) {
  return MakeFileError(TARVO_ERROR_SITE_AT(kSiteConstant, "SkipEncryptionDataBlock", line),
                       kFileOpenError);
}

// The files a decrypting archive file holds: the decryptor goes before the file it reads.
struct DecryptedFiles {
  std::unique_ptr<ri_file> encrypted;   // the caller's file, when a decryptor reads it
  std::unique_ptr<ri_file> decrypting;  // the decryptor, or the caller's file for a password key
  ri_file* get() const { return decrypting.get(); }
};

class DecryptionWrapper final : public ri_file_delegate_holder<DecryptedFiles> {
 public:
  // SeekRel(0) moves nothing and returns the current position. It runs on the files the base class
  // has just taken, so it cannot come earlier.
  DecryptionWrapper(DecryptedFiles files, bool block_cipher)
      : ri_file_delegate_holder(std::move(files)),
        block_cipher_(block_cipher),
        data_start_(SeekRel(0)) {}

  void IOCTL(void* request) override {
    const uint32_t code = GetRequestCode(request);
    if (code == kPaddingUnitRequest) {
      static_cast<PaddingUnitRequest*>(request)->padding_unit = block_cipher_ ? 16 : 0;
    } else if (code == kDataStartRequest) {
      static_cast<DataStartRequest*>(request)->position = data_start_;
    } else {
      ri_file_delegate_holder::IOCTL(request);
    }
  }

 private:
  bool block_cipher_;
  uint64_t data_start_;
};

}  // namespace

Common::Error SkipEncryptionDataBlock(ri_file& file, bool block_cipher) {
  const uint64_t size = file.GetSize();
  if (size < 4) return NoDataBlock(62);
  file.Seek(0);
  uint8_t word_bytes[4];
  uint32_t done = 0;
  file.Read(word_bytes, sizeof word_bytes, &done);
  if (done < sizeof word_bytes) return NoDataBlock(69);
  const uint32_t word = GetLittleEndian<uint32_t>(word_bytes);
  if (GetBlockType(word) != kEncryptionInfoType || GetBlockCompression(word) != 0) {
    return NoDataBlock(73);
  }
  const uint64_t length = GetBlockPackedSize(word);
  // The size is at least 4 here, so the subtraction cannot wrap; a 13-byte file allows at most 9
  // bytes of key information.
  if (length == 0 || length > size - 4) return NoDataBlock(77);
  file.SeekRel(static_cast<int64_t>(length));
  if (!block_cipher) return {};
  // With 20 bytes in the file and 9 of key information, left starts at 7; filler 00 00 07 then
  // takes three reads and ends at position 16. Zeros up to the end of the file also succeed.
  for (uint64_t left = size - 4 - length; left != 0; --left) {
    uint8_t byte = 0;
    file.Read(&byte, 1, &done);
    if (done != 1) return NoDataBlock(89);
    if (byte != 0) break;
  }
  return {};
}

Common::Error WrapArchiveForDecryption(std::unique_ptr<ri_file>& file,
                                       const EncryptionSettings& settings) {
  std::unique_ptr<ri_file> decryptor;
  Common::Error error = Crypto::WrapForDecryption(file.get(), settings.key, decryptor);
  if (error.HasError()) return error;
  DecryptedFiles files;
  if (decryptor) {
    files.encrypted = std::move(file);
    files.decrypting = std::move(decryptor);
  } else {
    files.decrypting = std::move(file);
  }
  // Only a key that yields a decryptor fills encrypted, so this tells the two kinds of key apart.
  const bool block_cipher = files.encrypted != nullptr;
  file = std::make_unique<DecryptionWrapper>(std::move(files), block_cipher);
  return {};
}

}  // namespace ArchiveApi
