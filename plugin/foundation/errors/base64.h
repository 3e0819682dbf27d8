// Base64 encoding (RFC 4648) with a caller-given alphabet.
#pragma once

inline constexpr char kStandardBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Encodes [begin, end) into `output` (room for four characters per started group of three bytes),
// padding the last group with "=" when `pad` is set. Writes no terminator; returns the position
// after the last character written.
char* EncodeBase64(char* output, const unsigned char* begin, const unsigned char* end,
                   const char* alphabet, bool pad);
