// File steps the decorators share when they run buffers through compressing and encrypting files.
#pragma once

#include <memory>

#include "platform/hostcommon/error.h"
#include "plugin/file/model/file_object.h"
#include "plugin/foundation/text/buffer.h"

namespace AppBackup::Detail {

// Throws 0x15d0130 "An invalid file has been detected." at `site`, with the error of a file that
// came back failed from its factory moved in as cause; a sound file passes.
void CheckNewFile(const Common::LineTag& site, o_file& file);
// Writes all of `data` (null: nothing) with checked writes at `site`.
void WriteWholeBuffer(const Common::LineTag& site, o_file& file, const Buffer* data);

}  // namespace AppBackup::Detail
