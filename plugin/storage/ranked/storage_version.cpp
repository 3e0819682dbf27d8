/*
 * Turns a storage property of decimal text into an 8-bit layout version and back. Both comparisons
 * go through GetStoredVersion, so either may read the place and throw; the read runs through the
 * virtual ReadValue, where a kind can settle the version before the version property is looked at.
 * Write goes the other way and leaves the cache alone, and the error builder at the end asks the
 * same cached getter for the number it names.
 */
#include "plugin/storage/ranked/storage_version.h"

#include <utility>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/text/decimal_number.h"
#include "plugin/foundation/text/message_format.h"
#include "plugin/places/archive_place.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0x4E8B21D7C06F93A5;
constexpr std::uint64_t kLargestVersion = 0xFF;
const char16_t* const kLayoutOneMetaProperty = u"SqliteRanked.meta";
constexpr std::uint8_t kSqliteRankedVersion = 2;
constexpr std::uint8_t kLayoutOneVersion = 1;
constexpr std::uint8_t kIncrementalVersion = 1;

// Decimal digits are plain ASCII, so widening them one char at a time gives valid UTF-16.
std::u16string ToDecimal(std::uint64_t value) {
  const std::string digits = std::to_string(value);
  return std::u16string(digits.begin(), digits.end());
}

}  // namespace

// property_name_ is built from the member storage_name_, since the parameter has been moved from
// by then; this relies on storage_name_ being declared before property_name_.
StorageVersion::StorageVersion(std::shared_ptr<ArchivePlace> place, std::u16string storage_name)
    : place_(std::move(place)),
      storage_name_(std::move(storage_name)),
      property_name_(storage_name_ + u".version") {}

std::uint8_t StorageVersion::GetStoredVersion() {
  // The read waits for the first question because ReadValue and GetCurrentVersion are virtual, and
  // a base constructor could not reach the derived overrides.
  if (stored_version_cache_ == 0) stored_version_cache_ = ReadValue(*place_);
  return stored_version_cache_;
}

bool StorageVersion::IsCompatible() { return GetCurrentVersion() >= GetStoredVersion(); }

bool StorageVersion::IsEqual() { return GetStoredVersion() == GetCurrentVersion(); }

void StorageVersion::Write() {
  place_->SetStorageProperty(property_name_, ToDecimal(GetCurrentVersion()));
}

std::uint8_t StorageVersion::ReadValue(ArchivePlace& place) {
  const Core::Optional<std::u16string> value = place.FindStorageProperty(property_name_);
  if (!value.HasValue()) return GetCurrentVersion();
  std::uint64_t version = 0;
  if (!ParseUInt64FromU16(value.Get(), version)) {
    ThrowExpressionError(TARVO_ERROR_SITE(kSiteConstant),
                         "TextToNumber(value.Get(), versionValue)");
  }
  // Checked before the cast below, which would otherwise wrap silently: 300 would become 44.
  if (version > kLargestVersion) {
    throw MakeErrorWithNumbers(Common::LineTag{0, nullptr, nullptr, 0}, kValueOutOfRangeErrorCode,
                               GetMessageText(kMsgValueOutOfRange), version, sizeof(std::uint64_t),
                               sizeof(std::uint8_t));
  }
  return static_cast<std::uint8_t>(version);
}

SqliteRankedStorageVersion::SqliteRankedStorageVersion(std::shared_ptr<ArchivePlace> place)
    : StorageVersion(std::move(place), u"SqliteRanked") {}

std::uint8_t SqliteRankedStorageVersion::GetCurrentVersion() const { return kSqliteRankedVersion; }

std::uint8_t SqliteRankedStorageVersion::ReadValue(ArchivePlace& place) {
  // Presence alone decides, so with this property set, a version text that is too large or not a
  // number raises nothing.
  if (place.FindStorageProperty(kLayoutOneMetaProperty).HasValue()) return kLayoutOneVersion;
  return StorageVersion::ReadValue(place);
}

IncrementalStorageVersion::IncrementalStorageVersion(std::shared_ptr<ArchivePlace> place)
    : StorageVersion(std::move(place), u"Incremental") {}

std::uint8_t IncrementalStorageVersion::GetCurrentVersion() const { return kIncrementalVersion; }

Common::Error CreateIncompatibleStorageVersionError(const Common::LineTag& site,
                                                    StorageVersion& version) {
  const std::u16string text =
      FormatWithTwoArguments(GetMessageText(kMsgStorageVersionNotSupported),
                             version.GetStorageName(), ToDecimal(version.GetStoredVersion()));
  return InitErrorWithMessage(site, kStorageVersionNotSupportedErrorCode, text.c_str());
}

}  // namespace AppBackup
