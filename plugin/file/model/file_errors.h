// Building the file layer's errors: a catalog text chosen by code, and the sites of the interface
// defaults that other parts of the layer report at.
#pragma once

#include <cstdint>

#include "platform/hostcommon/error.h"
#include "plugin/foundation/errors/error_site.h"

// The catalog text of a file error code; null for a code without one.
const char16_t* FileErrorText(uint32_t code);
// An error with `code` and its catalog text at `site`.
Common::Error MakeFileError(const Common::LineTag& site, uint32_t code);
// 0x4000e "The operation is not supported." at `site`.
Common::Error MakeNotSupportedError(const Common::LineTag& site);

// 0x40002 at the read site of the file interface: a read that had to be complete was short.
Common::Error MakeShortReadError();
// 0x40004 at the write site of the file interface: a target took fewer bytes than offered.
Common::Error MakeShortWriteError();

// True when any record of the chain has `code`.
bool ErrorChainHasCode(const Common::Error& error, uint32_t code);
