// Conversions between UTF-16 strings and 8-bit strings.
//
// Length arguments count units (UTF-16) or bytes (8-bit); kUpToTerminator means "up to the first
// zero". Every conversion also stops at the first zero inside the given length. Reentrant.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/hostcommon/error.h"

inline constexpr uint32_t kUpToTerminator = 0xFFFFFFFF;

// UTF-8 of the UTF-16 source; lone surrogates become three-byte forms. Always true.
bool Utf16ToUtf8(std::string& target, const char16_t* source, uint32_t length);
// Decodes UTF-8; false when a replacement (U+FFFD) or an overlong form occurred. The target holds
// the decoded text either way.
bool Utf8ToUtf16(std::u16string& target, const char* source, uint32_t length);

// The whole text, zero units and bytes included, for texts that are data rather than C strings.
// Appends to `target`; lone surrogates become three-byte forms.
void AppendUtf8Whole(std::string& target, std::u16string_view text);
// Replaces `target`; false as Utf8ToUtf16.
bool Utf8ToUtf16Whole(std::u16string& target, std::string_view text);

// Null gives the empty string; invalid sequences become U+FFFD.
std::u16string Utf8ToUtf16String(const char* text);
std::string Utf16ToUtf8String(const char16_t* text);

// UTF-8 of the units before the first zero unit; never fails.
std::string ConvertToUtf8(const std::u16string& text);
// Decodes the whole string; raises 0xe60004 when it is not well-formed UTF-8.
std::u16string ConvertFromUtf8(const std::string& text);
inline constexpr uint32_t kUtf8ToUtf16ErrorCode = 0xe60004;

// A new NUL-terminated array of one unit per byte (Latin-1), freed with delete[]; null for null.
char16_t* WidenAnsiText(const char* text);
