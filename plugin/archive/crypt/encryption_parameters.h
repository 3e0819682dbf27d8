// The key of an encrypted archive: a new data key and the key information that protects it when
// a stream is created, and the data key recovered from stored key information when one is opened.
// Both return their error (code 0 on success) and never throw; stateless, any thread.
//
//   EncryptionSettings settings;
//   Crypto::EncryptionParameters information;
//   if (auto error = GenerateEncryptionParameters(protection, settings, information); ...)
#pragma once

#include "platform/hostcommon/error.h"
#include "plugin/archive/block/archive_stream.h"
#include "plugin/streams/crypt/data_key.h"

namespace ArchiveApi {

// Settings without protectors leave the archive in clear: success, `settings.key` and
// `information` empty. Protectors without any password fail with 0x40003; a password key
// (algorithm 0) with 0x4000e, since the wrappers would store its data in clear behind the block.
// Errors of the key generation come back unchanged.
Common::Error GenerateEncryptionParameters(const Crypto::KeyProtectionSettings& protection,
                                           EncryptionSettings& settings,
                                           Crypto::EncryptionParameters& information);

// Only the first protector is tried: its private-key container (PKCS #12, opened with its
// password) when it has one, else its password. Key information that does not parse fails with
// 0x40007; a key not recovered, with 0x40014. On success `settings.key` holds the data key and
// `settings.algorithm` is 0.
Common::Error RecoverEncryptionSettings(const Crypto::KeyProtectionSettings& protection,
                                        EncryptionSettings& settings,
                                        const Crypto::EncryptionParameters& information);

}  // namespace ArchiveApi
