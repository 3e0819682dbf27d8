// Error sites. Every source file that raises errors has one fixed 64-bit site constant; a site's
// identifier is that constant plus the line, so identifiers travel (in trace records and in the
// flat form of errors) without the texts.
//
//   constexpr uint64_t kSiteConstant = 0x...;
//   throw MakeExpressionError(TARVO_ERROR_SITE(kSiteConstant), "size != 0");
#pragma once

#include <cstdint>

#include "platform/hostcommon/error.h"

// The site of the current line of the current function.
#define TARVO_ERROR_SITE(site_constant) TARVO_ERROR_SITE_AT(site_constant, __func__, __LINE__)

// A site with a fixed function name and line. Identifiers leave the module (trace records, errors
// stored in their flat form) and are matched by whoever reads them, so a site whose identifier is
// already known passes the function name and line it was issued with; the number stays the same
// however the code around it moves. New sites use TARVO_ERROR_SITE.
#define TARVO_ERROR_SITE_AT(site_constant, function_name, line_number) \
  TARVO_ERROR_SITE_IN(site_constant, __FILE__, function_name, line_number)

// As TARVO_ERROR_SITE_AT, for a site whose source name is known outside as well: the name it was
// issued with, not the path this source is compiled from.
#define TARVO_ERROR_SITE_IN(site_constant, file_name, function_name, line_number)               \
  (::Common::LineTag{static_cast<uint64_t>(site_constant) + static_cast<uint64_t>(line_number), \
                     file_name, function_name, static_cast<int32_t>(line_number)})
