// The one conversion between UTF-16 entry names and the byte names of the local file system, in
// the platform's default character set (ICU's default converter, opened on first need; on Linux
// ICU always takes UTF-8). Bytes the
// character set cannot decode become the units U+F880 to U+F8FF (0xF800 + byte) and turn back into
// the same bytes, so any byte name survives a round trip. Both directions give an empty string
// when a name cannot be converted. Thread-safe: one process-wide lock guards the converter.
#pragma once

#include <string>

// Names made only of units below 0x80 and escape units convert without a converter while none
// has been opened.
std::string Utf16ToFileName(const char16_t* name);
std::u16string FileNameToUtf16(const char* name);

// Test hooks: whether the converter has been opened; close it so that the next conversion opens
// the character set `charset` (null: ICU's default) anew.
bool TEST_HasFileNameConverter();
void TEST_ResetFileNameConverter(const char* charset = nullptr);
