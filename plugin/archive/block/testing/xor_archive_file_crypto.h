// A reversible stand-in of the archive-file encryption: real key generation from the crypt layer,
// and wrappers that XOR every byte behind the clear encryption information block with the data
// key's bytes, chosen by file offset (byte at offset o uses key[o % key size]). blockwalk.py reads
// such files with --xor and the key in hex.
#pragma once

#include "plugin/archive/block/archive_stream.h"

namespace archive_testing {

class XorArchiveFileCrypto : public ArchiveApi::ArchiveFileCrypto {
 public:
  Common::Error GenerateEncryptionParameters(const Crypto::KeyProtectionSettings& protection,
                                             ArchiveApi::EncryptionSettings& settings,
                                             Crypto::EncryptionParameters& information) override;
  Common::Error WrapArchiveForDecryption(std::unique_ptr<ri_file>& file,
                                         const ArchiveApi::EncryptionSettings& settings) override;
  Common::Error WrapForEncryptionAndDecryption(std::unique_ptr<rio_file>& file,
                                               const ArchiveApi::EncryptionSettings& settings,
                                               bool skip_data_block) override;
};

}  // namespace archive_testing
