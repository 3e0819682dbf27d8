/*
 * Checks the derivations against results from elsewhere: published vectors for PBKDF2 and scrypt,
 * a Python script for the SHA-256 loop and the openssl tool for MD5-crypt. The last two run as
 * child processes, so python3 and openssl must be installed.
 */
#include "plugin/streams/crypt/key_derivation.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// The span only views the string. A temporary argument lives until the end of the full expression,
// so use the result within the same call and do not store it.
std::span<const uint8_t> TextBytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string Hex(const uint8_t (&bytes)[Crypto::kDerivedKeyBytes]) {
  std::string out;
  char digits[3];
  for (const uint8_t b : bytes) {
    std::snprintf(digits, sizeof(digits), "%02x", b);
    out += digits;
  }
  return out;
}

// The published outputs are 64 bytes long. Both schemes give the same leading bytes for a shorter
// request, so the first 32 are compared.
TEST(DeriveKey, MatchesTheRfc7914Vectors) {
  uint8_t out[Crypto::kDerivedKeyBytes];
  ASSERT_TRUE(Crypto::DeriveKeyPbkdf2(TextBytes("passwd"), TextBytes("salt"), 1, out));
  EXPECT_EQ(Hex(out), "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc");
  ASSERT_TRUE(Crypto::DeriveKeyPbkdf2(TextBytes("Password"), TextBytes("NaCl"), 80000, out));
  EXPECT_EQ(Hex(out), "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56");
  ASSERT_TRUE(Crypto::DeriveKeyScrypt(TextBytes(""), TextBytes(""), 16, 1, 1, out));
  EXPECT_EQ(Hex(out), "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442");
  ASSERT_TRUE(Crypto::DeriveKeyScrypt(TextBytes("password"), TextBytes("NaCl"), 1024, 8, 16, out));
  EXPECT_EQ(Hex(out), "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b373162");
}

TEST(DeriveKeySha256, Hashes1001TimesLikePython) {
  const std::string script =
      "import hashlib\n"
      "salt = bytes(range(32))\n"
      "h = hashlib.sha256('pässword'.encode() + salt).digest()\n"
      "for _ in range(1000): h = hashlib.sha256(h + salt).digest()\n"
      "print(h.hex())\n";
  // The script stands inside double quotes for the shell, so it may use only single quotes itself.
  FILE* pipe = popen(("/usr/bin/python3 -c \"" + script + "\"").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  // 64 hex digits and a terminator; the newline that Python prints is left unread.
  char expected[65] = {};
  ASSERT_EQ(std::fread(expected, 1, 64, pipe), 64u);
  pclose(pipe);
  uint8_t salt[32];
  for (int i = 0; i < 32; ++i) salt[i] = static_cast<uint8_t>(i);
  uint8_t out[Crypto::kDerivedKeyBytes];
  // The escapes spell the UTF-8 bytes of the letter, matching what `encode()` gives in the script.
  ASSERT_TRUE(Crypto::DeriveKeySha256(TextBytes("p\xC3\xA4ssword"), salt, out));
  EXPECT_EQ(Hex(out), expected);
}

}  // namespace

namespace {

// crypt(3)'s text form of the raw digest, to compare with the openssl tool.
std::string CryptText(const uint8_t* d) {
  static const char kAlphabet[] =
      "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string out;
  // Puts out 6 bits at a time, lowest first, so 4 characters carry the 24 bits of three bytes.
  auto put = [&](uint32_t value, int count) {
    for (int i = 0; i < count; ++i, value >>= 6) out += kAlphabet[value & 0x3F];
  };
  // The five triples cover every digest byte but 11, which follows alone as 2 characters: 22 in
  // all.
  const int kOrder[5][3] = {{0, 6, 12}, {1, 7, 13}, {2, 8, 14}, {3, 9, 15}, {4, 10, 5}};
  for (const auto& o : kOrder) put(uint32_t{d[o[0]]} << 16 | uint32_t{d[o[1]]} << 8 | d[o[2]], 4);
  put(d[11], 2);
  return out;
}

TEST(Md5CryptDigest, MatchesOpensslPasswd) {
  // The lengths 0, 1, 8 and 32 cover the empty password and one that needs the 16-byte alternate
  // digest twice.
  for (const std::string password : {"", "a", "password", "a rather longer password than 16"}) {
    SCOPED_TRACE(password);
    FILE* pipe = popen(("openssl passwd -1 -salt k7Qz '" + password + "'").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[64] = {};
    ASSERT_NE(std::fgets(line, sizeof(line), pipe), nullptr);
    pclose(pipe);
    uint8_t buffer[20] = {'k', '7', 'Q', 'z'};
    Crypto::Md5CryptDigest(buffer, TextBytes(password));
    EXPECT_EQ(std::string(line), "$1$k7Qz$" + CryptText(buffer + 4) + "\n");
  }
}

}  // namespace
