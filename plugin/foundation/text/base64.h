// Base64 encoding (RFC 4648) with a caller-given alphabet.
#pragma once

#include <string>

inline constexpr char kStandardBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Encodes [begin, end) into `output` (room for four characters per started group of three bytes),
// padding the last group with "=" when `pad` is set. Writes no terminator; returns the position
// after the last character written.
char* EncodeBase64(char* output, const unsigned char* begin, const unsigned char* end,
                   const char* alphabet, bool pad);

// Decodes standard-alphabet Base64 text into `output` (replaced). Tab, line feed, carriage return
// and space are skipped anywhere; a last group of two or three characters must carry its "="
// padding, and after the padding only skipped characters may follow. False for any other
// character, a byte of 0x80 or above, "=" in a group's first two places, or an unpadded last
// group (`output` then holds what was decoded before the fault).
bool DecodeBase64(std::string& output, const char* begin, const char* end);
