#pragma once
// Strict standard base64 (RFC 4648 alphabet, "=" padding) for texts a caller hands the agents,
// which may be base64 or plain. Line breaks are skipped; anything else outside the alphabet, a
// length that is no multiple of four, or padding anywhere but the last two places makes the text
// not base64. The encoder writes that form, in one line. Pure functions.

#include <optional>
#include <string>
#include <string_view>

namespace agent::base {

// `bytes` in standard base64, padded, without line breaks.
std::string EncodeStdBase64(std::string_view bytes);

// The decoded bytes, or nothing when `text` is not strict standard base64.
std::optional<std::string> DecodeStdBase64(std::string_view text);

// `text` decoded when it is strict standard base64; otherwise `text` itself after the warning
// "Failed to base64 decode. Will proceed assuming plain text input".
std::string DecodeBase64OrPlain(std::string_view text);

// The same for a text that is to be JSON, except that one that reads as JSON is taken as it is,
// without the warning: an object, an array or a string (their first bytes are outside the base64
// alphabet) and the literals "null", "true" and "false" (of which two are also base64, of bytes
// that are no JSON).
std::string DecodeBase64OrPlainJson(std::string_view text);

}  // namespace agent::base
