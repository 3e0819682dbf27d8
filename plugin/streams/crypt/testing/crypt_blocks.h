// Fixtures of the encrypted block tests: key information that is quick to recover and whole
// blocks written by an `EncryptedStream`. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plugin/file/model/testing/scripted_files.h"
#include "plugin/streams/crypt/data_key.h"
#include "plugin/streams/crypt/encrypted_stream.h"

namespace crypt_testing {

using Bytes = std::vector<uint8_t>;

inline Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

struct KeyInformation {
  Crypto::DataKey key;
  Crypto::EncryptionParameters information;
};

// An AES-256 key protected by `password` with two PBKDF2 rounds: tests recover it in no time.
inline KeyInformation QuickKey(const std::u16string& password) {
  Crypto::KeyProtectionSettings settings;
  settings.algorithm = 3;
  settings.iterations_log2 = 1;
  settings.protectors.push_back({{}, password});
  KeyInformation made;
  EXPECT_FALSE(Crypto::GenerateKey(settings, made.key, made.information).HasError());
  return made;
}

// `lead` filler bytes and then one block of `plain` under `information` (placement 1), or under a
// key of its own for AES-256 (placement 2) when `information` is empty.
inline Bytes WriteBlock(const Bytes& plain, const std::u16string& password,
                        const Crypto::EncryptionParameters& information, uint64_t lead = 0,
                        uint64_t data_offset = 0) {
  auto target = std::make_shared<file_testing::ScriptedTarget>();
  target->bytes.assign(lead, 0xEE);
  {
    std::unique_ptr<Backup::Streams::Crypto::EncryptedStream> stream;
    if (information.empty()) {
      stream = std::make_unique<Backup::Streams::Crypto::EncryptedStream>(target, password, 3, lead,
                                                                          data_offset);
    } else {
      stream = std::make_unique<Backup::Streams::Crypto::EncryptedStream>(
          target, password, information, lead, data_offset);
    }
    uint32_t done = 0;
    if (!plain.empty()) stream->Write(plain.data(), static_cast<uint32_t>(plain.size()), &done);
    stream->Flush();
    EXPECT_FALSE(stream->HasError());
  }
  return target->bytes;
}

}  // namespace crypt_testing
