// The openssl tool as an independent AES-CBC decryptor for the encryption tests. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "plugin/file/model/testing/file_testing.h"

namespace crypt_testing {

// Lower-case hex digits, two a byte.
inline std::string Hex(const uint8_t* data, size_t size) {
  std::string out;
  char digits[3];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(digits, sizeof(digits), "%02x", data[i]);
    out += digits;
  }
  return out;
}

// `openssl enc -d` of `cipher` in AES-CBC under `key` (16, 24 or 32 bytes) from the 16-byte `iv`;
// with `padded` the tool checks and strips PKCS #7 padding.
inline std::vector<uint8_t> OpensslCbcDecrypt(const uint8_t* key, size_t key_size,
                                              const uint8_t* iv, const std::vector<uint8_t>& cipher,
                                              bool padded) {
  file_testing::TempDir dir;
  file_testing::WriteFileBytes(dir / "cipher", std::string(cipher.begin(), cipher.end()));
  const std::string command = "openssl enc -d -aes-" + std::to_string(key_size * 8) + "-cbc" +
                              (padded ? "" : " -nopad") + " -K " + Hex(key, key_size) + " -iv " +
                              Hex(iv, 16) + " -in " + dir / "cipher" + " -out " + dir / "plain";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  const std::string plain = file_testing::ReadFileBytes(dir / "plain");
  return std::vector<uint8_t>(plain.begin(), plain.end());
}

}  // namespace crypt_testing
