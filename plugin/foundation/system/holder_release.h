// Releasing the holders and records that the foundation hands back to the entry's helpers.
#pragma once

#include <string>

#include "plugin/foundation/system/pointer_variant.h"

// Releases the buffer a holder keeps (owned: deleted through its virtual destructor; shared: one
// reference dropped; borrowed or empty: nothing) and leaves the holder empty.
template <typename Buffer>
void ResetBufferHolder(AppBackup::PointerVariant<Buffer>& holder) {
  holder.Reset();
}

// Releases the six strings of a file-path information record; the record itself stays.
template <typename FilePathInformation>
void DestroyFilePathInformation(FilePathInformation& information) {
  for (std::u16string* text :
       {&information.rootName, &information.rootDirectory, &information.auxiliaryPart,
        &information.rootNameSuffix, &information.volume, &information.relativePart}) {
    std::u16string().swap(*text);
  }
}
