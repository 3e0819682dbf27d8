/*
 * Makes a new data key together with its key information, or gets the data key back from stored
 * information; the crypt layer does the key work itself. Both functions clear the key first, so a
 * failure leaves no earlier key in the caller's settings. Creation looks for a password in the
 * whole protector list, while recovery looks at the first protector alone.
 */
#include "plugin/archive/crypt/encryption_parameters.h"

#include <memory>

#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/foundation/errors/error_site.h"
#include "plugin/streams/crypt/key_recovery.h"

namespace ArchiveApi {
namespace {

constexpr uint64_t kSiteConstant = 0x6D2B49F0A8C1E357;

// A password set beside a certificate counts too, since the certificate is not looked at.
bool HasPasswordProtector(const Crypto::KeyProtectionSettings& protection) {
  for (const Crypto::KeyProtector& protector : protection.protectors) {
    if (!protector.password.empty()) return true;
  }
  return false;
}

}  // namespace

Common::Error GenerateEncryptionParameters(const Crypto::KeyProtectionSettings& protection,
                                           EncryptionSettings& settings,
                                           Crypto::EncryptionParameters& information) {
  settings.key.clear();
  information.clear();
  if (protection.protectors.empty()) return {};
  if (!HasPasswordProtector(protection)) {
    return MakeFileError(TARVO_ERROR_SITE_AT(kSiteConstant, "GenerateEncryptionParameters", 41),
                         kFileWriteError);
  }
  if (protection.algorithm == 0) {
    return MakeNotSupportedError(TARVO_ERROR_SITE(kSiteConstant));
  }
  Common::Error error = Crypto::GenerateKey(protection, settings.key, information);
  // Whatever the failed call put into the key is dropped, so an empty key still means no key.
  if (error.HasError()) {
    settings.key.clear();
    return error;
  }
  // Set only once a key exists; the earlier returns leave the caller's algorithm as it was.
  settings.algorithm = protection.algorithm;
  return {};
}

Common::Error RecoverEncryptionSettings(const Crypto::KeyProtectionSettings& protection,
                                        EncryptionSettings& settings,
                                        const Crypto::EncryptionParameters& information) {
  settings.algorithm = 0;
  settings.key.clear();
  std::unique_ptr<Crypto::RecoverKeyProcessor> processor;
  if (Crypto::CreateRecoverKeyProcessor(information, processor).HasError() || !processor) {
    return MakeFileError(TARVO_ERROR_SITE_AT(kSiteConstant, "RecoverEncryptionSettings", 67),
                         kFileOpenError);
  }
  // The calls' own errors (a wrong password, a container that does not open) all mean the same
  // here: no key, which the check below reports.
  if (!protection.protectors.empty()) {
    const Crypto::KeyProtector& first = protection.protectors.front();
    if (!first.certificate.empty()) {
      (void)processor->SetPrivateKey(first.certificate, first.password);
    } else if (!first.password.empty()) {
      (void)processor->SetPassword(first.password);
    }
  }
  // The key is fetched into a local, so the settings receive one only after both calls succeeded.
  Crypto::DataKey key;
  if (!processor->IsKeyRecovered() || processor->GetRecoveredKey(key).HasError()) {
    return MakeFileError(TARVO_ERROR_SITE_AT(kSiteConstant, "RecoverEncryptionSettings", 88),
                         kFileAccessDenied);
  }
  settings.key = std::move(key);
  return {};
}

}  // namespace ArchiveApi
