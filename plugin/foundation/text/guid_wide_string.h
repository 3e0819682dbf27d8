// The text form of a GUID as UTF-16.
#pragma once

#include <string>

#include "plugin/foundation/text/guid.h"

// 36 upper-case hexadecimal characters in the groups 8-4-4-4-12, no braces.
std::u16string GuidToWideString(const Common::Guid& guid);
