// Recovering a data key from its stored parameters (data_key.h): a processor per parameter format
// reads the parameters, tells what it needs, and recovers the key from a password or a
// certificate's private key. Errors are
// values: 0x4000d for parameters that do not parse, 0x4002f "The password for the backup is
// incorrect." for a password or key that does not match, 0x4000e for what a format cannot do.
//   std::unique_ptr<Crypto::RecoverKeyProcessor> processor;
//   if (auto error = CreateRecoverKeyProcessor(parameters, processor); error.HasError()) ...
//   if (processor->NeedsPassword()) error = processor->SetPassword(password);
// A processor belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/hostcommon/error.h"
#include "plugin/streams/crypt/data_key.h"

namespace Crypto {

class RecoverKeyProcessor {
 public:
  virtual ~RecoverKeyProcessor() = default;
  virtual bool IsKeyRecovered() const = 0;
  // No key yet, and a password could recover it.
  virtual bool NeedsPassword() const = 0;
  // No key yet, and a certificate record could recover it.
  virtual bool NeedsPrivateKey() const = 0;
  // 1, 2 or 3 for an AES-128, -192 or -256 key; 0 for password keys.
  virtual uint32_t GetKeyAlgorithm() const = 0;
  // Recovers the key; a failure leaves the processor unchanged.
  virtual Common::Error SetPassword(const std::u16string& password) = 0;
  // Opens the certificate records with the private key of a DER PKCS #12 container (legacy
  // encryption too): a certificate-only record gives the key, a password record behind a
  // certificate becomes a plain password record for `SetPassword`. 0x4000d for a container that
  // does not open with `password`, 0x4002f when no record belongs to its certificate.
  virtual Common::Error SetPrivateKey(const std::vector<uint8_t>& container,
                                      const std::u16string& password) = 0;
  virtual Common::Error GetEncryptionParameters(EncryptionParameters& parameters) const = 0;
  virtual Common::Error GetRecoveredKey(DataKey& key) const = 0;
  virtual Common::Error Init(const EncryptionParameters& parameters) = 0;
};

// The processor of the parameters' format, initialised with them. `processor` is null on failure.
Common::Error CreateRecoverKeyProcessor(const EncryptionParameters& parameters,
                                        std::unique_ptr<RecoverKeyProcessor>& processor);

// An encrypted object that opens with a recovered key (a crypt stream's container, an archive
// stream).
class EncryptedObjectOpener {
 public:
  virtual ~EncryptedObjectOpener() = default;
  // Whether a key must be recovered.
  virtual bool IsEncrypted() const = 0;
  // The parameters that protect the key; an object without any fails.
  virtual Common::Error GetKeyInformation(EncryptionParameters& information) const = 0;
  // Takes the key: checks it, or starts decrypting with it.
  virtual Common::Error SetRecoveredKey(const DataKey& key) = 0;
};

// Recovers the opener's key with `password` and hands it over; the first error is returned.
Common::Error OpenWithPassword(EncryptedObjectOpener& opener, const std::u16string& password);

// On success `data` (the parameters) holds the recovered key instead.
Common::Error RecoverKey(std::vector<uint8_t>& data, const std::u16string& password);

// Whether `key` is the key the parameters protect, as far as they tell: a format-1 key must have
// a valid length and, when the parameters hold a check record, match it (else 0x4002f); a
// legacy key must match the CRC-32 of the parameters.
Common::Error ValidateRecoveredKey(const EncryptionParameters& parameters, const DataKey& key);

}  // namespace Crypto
