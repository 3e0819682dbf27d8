// Reading a whole record from a source that may deliver it in pieces.
#pragma once

#include <cstdint>

#include "plugin/file/model/file_object.h"

// Reads until `size` bytes arrived, the source stops delivering or an error is pending. A short
// result with an empty slot puts 0x40002 "The end of the file has been reached." into the
// source's slot. True when all bytes arrived.
bool ReadExactly(i_file& source, void* buffer, uint32_t size);

// Reads what the source delivers up to `size` bytes, in as many calls as it takes; the count.
uint32_t ReadUpTo(i_file& source, void* buffer, uint32_t size);
