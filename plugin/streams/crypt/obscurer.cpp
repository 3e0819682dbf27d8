/*
 * Turns texts and byte strings into an unreadable form and back with Blowfish from OpenSSL. The
 * four public methods all end in Run, which sets up a new cipher context from the stored key and
 * initial vector. Texts go through it as UTF-16 bytes behind the prefix and travel as Base64,
 * while byte strings skip both steps. Run reports a failure as an empty result, which its callers
 * hand on.
 */
#include "plugin/streams/crypt/obscurer.h"

#include <openssl/evp.h>

#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/foundation/text/base64.h"
#include "plugin/streams/crypt/crypto_library.h"

namespace Serialization {

namespace {

constexpr size_t kMaxKeyBytes = 72;

class BlowfishObscurer final : public Obscurer {
 public:
  BlowfishObscurer(std::vector<uint8_t> key, std::array<uint8_t, 8> initial_vector,
                   std::u16string prefix)
      : key_(std::move(key)), initial_vector_(initial_vector), prefix_(std::move(prefix)) {
    // A longer key is cut to its first 72 bytes; an empty one is kept and makes Run return
    // nothing.
    if (key_.size() > kMaxKeyBytes) key_.resize(kMaxKeyBytes);
  }

  std::u16string Obscure(const std::u16string& text) const override {
    std::vector<uint8_t> bytes;
    // Low byte first on any host, since Deobscure rebuilds a unit as low | high << 8: u'A' becomes
    // 0x41, 0x00.
    for (const char16_t unit : prefix_ + text) {
      bytes.push_back(static_cast<uint8_t>(unit));
      bytes.push_back(static_cast<uint8_t>(unit >> 8));
    }
    const std::vector<uint8_t> encrypted = Run(bytes, true);
    if (encrypted.empty()) {
      SafeAssertFailed("!encryptedData.empty()", __FILE__, __LINE__);
      return {};
    }
    // Base64 gives 4 characters per started group of 3 bytes: the 22 bytes of an 11-unit prefix
    // make 8 groups, so 32 characters.
    std::string base64(4 * ((encrypted.size() + 2) / 3), '\0');
    EncodeBase64(base64.data(), encrypted.data(), encrypted.data() + encrypted.size(),
                 kStandardBase64Alphabet, true);
    return std::u16string(base64.begin(), base64.end());
  }

  std::u16string Deobscure(const std::u16string& text) const override {
    std::string low_bytes;
    for (const char16_t unit : text) low_bytes.push_back(static_cast<char>(unit & 0xFF));
    std::string decoded;
    if (!DecodeBase64(decoded, low_bytes.data(), low_bytes.data() + low_bytes.size()) ||
        decoded.empty())
      return {};
    const std::vector<uint8_t> plain =
        Run(std::vector<uint8_t>(decoded.begin(), decoded.end()), false);
    // An odd count cannot be whole UTF-16 units, and 11 units or fewer leave no text behind the
    // prefix.
    if (plain.size() % 2 != 0 || plain.size() / 2 <= kObscurerPrefixUnits) return {};
    std::u16string out;
    for (size_t at = 2 * kObscurerPrefixUnits; at < plain.size(); at += 2)
      out.push_back(static_cast<char16_t>(plain[at] | plain[at + 1] << 8));
    return out;
  }

  std::vector<uint8_t> ObscureBytes(const std::vector<uint8_t>& bytes) const override {
    return Run(bytes, true);
  }
  std::vector<uint8_t> DeobscureBytes(const std::vector<uint8_t>& bytes) const override {
    return Run(bytes, false);
  }

 private:
  // Blowfish-CFB64 from the initial vector; empty for empty input or a library failure. The
  // legacy provider holds Blowfish: the module's own library context has it, the host's need not.
  std::vector<uint8_t> Run(const std::vector<uint8_t>& input, bool encrypt) const {
    if (input.empty() || key_.empty()) return {};
    OSSL_LIB_CTX* library = Crypto::ModuleLibraryContext();
    if (library == nullptr) return {};
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(library, "BF-CFB", nullptr);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    std::vector<uint8_t> output(input.size());
    int written = 0;
    // The order matters: the cipher is chosen, its key length set, and then the key goes in,
    // because the key schedule depends on that length. The -1 keeps the direction given in the
    // first call. CFB output is as long as its input, so no final call is needed.
    const bool ok =
        cipher != nullptr && context != nullptr &&
        EVP_CipherInit_ex2(context, cipher, nullptr, nullptr, encrypt ? 1 : 0, nullptr) == 1 &&
        EVP_CIPHER_CTX_set_key_length(context, static_cast<int>(key_.size())) == 1 &&
        EVP_CipherInit_ex2(context, nullptr, key_.data(), initial_vector_.data(), -1, nullptr) ==
            1 &&
        EVP_CipherUpdate(context, output.data(), &written, input.data(),
                         static_cast<int>(input.size())) == 1 &&
        static_cast<size_t>(written) == input.size();
    // Both free calls accept null, so a failed fetch or allocation needs no branch of its own.
    EVP_CIPHER_CTX_free(context);
    EVP_CIPHER_free(cipher);
    if (!ok) return {};
    return output;
  }

  std::vector<uint8_t> key_;
  std::array<uint8_t, 8> initial_vector_;
  std::u16string prefix_;
};

}  // namespace

std::unique_ptr<Obscurer> CreateBlowfishObscurer(std::vector<uint8_t> key,
                                                 std::array<uint8_t, 8> initial_vector,
                                                 std::u16string prefix) {
  return std::make_unique<BlowfishObscurer>(std::move(key), initial_vector, std::move(prefix));
}

}  // namespace Serialization
