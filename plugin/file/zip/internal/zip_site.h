// The error site constant of the zip reader: the archive locator and the zip directory report at
// fixed function names and lines under this one constant.
#pragma once

#include <cstdint>

#include "plugin/foundation/errors/error_site.h"

inline constexpr uint64_t kZipSite = 0x5A1B7C3D9E2F4060;

#define ZIP_SITE(function, line) TARVO_ERROR_SITE_AT(kZipSite, function, line)
