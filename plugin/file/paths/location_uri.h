// Archive locations given as plain paths or as URIs: joining a component to a location in its own
// form, and telling the product's cloud locations ("qorv" scheme, path "/online", a "provider"
// query parameter) from the rest. Errors name locations with any password cut out of them.
#pragma once

#include <cstdint>
#include <string>

#include "platform/hostcommon/error.h"

class ParsedUri;

inline constexpr uint32_t kCannotConcatenateUriError = 0x15d0150;
inline constexpr uint32_t kFailedToResolveFilePathError = 0x15d0133;

enum class CloudProvider : uint32_t {
  kNone = 0,
  kVelmora = 1,
  kMicrosoftAzure = 2,
  kGoogle = 3,
  kAmazonS3 = 4,
  kS3Compatible = 5,
};

// `base` with `name` appended as one more path component. Every failure is thrown as 0x15d0150 at
// `site` with the cause (0x15d013b for an empty name of a non-file URI).
std::u16string ConcatUri(const Common::LineTag& site, const std::u16string& base,
                         const std::u16string& name);

// True for a cloud location with a known provider; a cloud location without one raises 0x15d0133.
bool IsVelmoraCloudUri(const std::u16string& text);
CloudProvider GetCloudProvider(const std::u16string& text);
CloudProvider ClassifyCloudProvider(const ParsedUri& uri);

// `location` with the password of a "user:password@" authority cut ("user@"), for messages.
std::u16string CutLocationPassword(const std::u16string& location);
