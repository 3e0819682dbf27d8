// `AesArchiveFileCrypto`: the archive streams' own `ArchiveFileCrypto` (archive_stream.h), keys
// from encryption_parameters.h and AES-CBC wrappers from decrypting_file.h and encrypting_file.h.
// `DefaultArchiveFileCrypto` (declared beside the streams) hands out one shared instance.
// Stateless; any thread.
#pragma once

#include "plugin/archive/block/archive_stream.h"

namespace ArchiveApi {

class AesArchiveFileCrypto final : public ArchiveFileCrypto {
 public:
  Common::Error GenerateEncryptionParameters(const Crypto::KeyProtectionSettings& protection,
                                             EncryptionSettings& settings,
                                             Crypto::EncryptionParameters& information) override;
  Common::Error WrapArchiveForDecryption(std::unique_ptr<ri_file>& file,
                                         const EncryptionSettings& settings) override;
  Common::Error WrapForEncryptionAndDecryption(std::unique_ptr<rio_file>& file,
                                               const EncryptionSettings& settings,
                                               bool skip_data_block) override;
};

}  // namespace ArchiveApi
