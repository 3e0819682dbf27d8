/*
 * Lets the archive streams reach the free key and wrapper functions through the ArchiveFileCrypto
 * interface; the methods hand arguments and errors on unchanged.
 */
#include "plugin/archive/crypt/internal/aes_archive_file_crypto.h"

#include "plugin/archive/crypt/decrypting_file.h"
#include "plugin/archive/crypt/encrypting_file.h"
#include "plugin/archive/crypt/encryption_parameters.h"

namespace ArchiveApi {

Common::Error AesArchiveFileCrypto::GenerateEncryptionParameters(
    const Crypto::KeyProtectionSettings& protection, EncryptionSettings& settings,
    Crypto::EncryptionParameters& information) {
  // The namespace prefix is needed: inside the class the bare name finds this method, which would
  // then call itself without end.
  return ArchiveApi::GenerateEncryptionParameters(protection, settings, information);
}

Common::Error AesArchiveFileCrypto::WrapArchiveForDecryption(std::unique_ptr<ri_file>& file,
                                                             const EncryptionSettings& settings) {
  return ArchiveApi::WrapArchiveForDecryption(file, settings);
}

Common::Error AesArchiveFileCrypto::WrapForEncryptionAndDecryption(
    std::unique_ptr<rio_file>& file, const EncryptionSettings& settings, bool skip_data_block) {
  return ArchiveApi::WrapForEncryptionAndDecryption(file, settings, skip_data_block);
}

std::shared_ptr<ArchiveFileCrypto> DefaultArchiveFileCrypto() {
  // A function-local static is made once, on the first call, even when several threads arrive
  // together.
  static const std::shared_ptr<ArchiveFileCrypto> crypto = std::make_shared<AesArchiveFileCrypto>();
  return crypto;
}

}  // namespace ArchiveApi
