// Reading the trailer of any bytes, for the fuzzer and the corruption test: a trailer is either
// refused with an error or describes a block that lies inside the container, and the block's
// data then reads back whole. Header-only.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plugin/file/model/testing/recording_ri_file.h"
#include "plugin/streams/crypt/data_key.h"
#include "plugin/streams/crypt/decrypted_stream.h"
#include "plugin/streams/crypt/encrypted_block.h"

namespace crypt_testing {

// The information of a legacy password key: the CRC-32 of the password's UTF-16LE bytes.
inline Crypto::EncryptionParameters PasswordKeyInformation(const std::u16string& password) {
  std::vector<uint8_t> utf16;
  for (const char16_t c : password) {
    utf16.push_back(static_cast<uint8_t>(c));
    utf16.push_back(static_cast<uint8_t>(c >> 8));
  }
  const auto crc = static_cast<uint32_t>(crc32(0, utf16.data(), static_cast<uInt>(utf16.size())));
  return {2, static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8),
          static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 24)};
}

// What is wrong with the trailer read from the end of `container`; null when it is refused
// cleanly or read consistently.
inline const char* CheckAnyTrailer(const std::vector<uint8_t>& container, bool key_info_outside) {
  using Backup::Streams::Crypto::DecryptedStream;
  using Backup::Streams::Crypto::DecryptionData;
  auto raw = std::make_shared<file_testing::RecordingRiFile>(container);
  DecryptionData parsed;
  try {
    parsed = DecryptionData(*raw, container.size(), key_info_outside);
  } catch (const Common::Error&) {
    return raw->HasError() ? "the container's slot keeps an error" : nullptr;
  }
  if (parsed.start + parsed.header_length + parsed.data_length + parsed.padding_length +
          parsed.trailer_length !=
      container.size())
    return "the block's parts do not add up to the container";
  if (parsed.start > container.size()) return "the block starts outside the container";
  if (parsed.information.size() != parsed.info_length) return "the information is not all read";
  // A password key decrypts nothing: the stream reads the container's bytes in place.
  static const Crypto::EncryptionParameters kPlain = PasswordKeyInformation(u"pw");
  try {
    DecryptedStream stream(raw, u"pw", parsed, &kPlain);
    uint8_t buffer[4096];
    uint64_t total = 0;
    for (uint32_t done = 1; done != 0 && !stream.HasError();) {
      stream.Read(buffer, sizeof buffer, &done);
      total += done;
    }
    if (stream.HasError()) return "the data cannot be read";
    if (total != parsed.data_length) return "the data does not read back whole";
  } catch (const Common::Error&) {
    return "a block of a password key does not open";
  }
  return nullptr;
}

}  // namespace crypt_testing
