// Helpers of the flat record tests: hex texts of byte vectors and the outcome of a call.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/hostcommon/error.h"

namespace flat_testing {

// "A5 76 FE" -> the bytes; blanks are ignored.
inline std::vector<std::uint8_t> Bytes(const std::string& hex) {
  std::vector<std::uint8_t> bytes;
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits.push_back(c);
  }
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

inline std::string Hex(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  char byte[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(byte, sizeof(byte), i == 0 ? "%02X" : " %02X", bytes[i]);
    text += byte;
  }
  return text;
}

// The codes of an error chain, first record first, as "15D0012<40002".
inline std::string ChainText(const Common::Error& error) {
  std::string text;
  char code[16];
  for (const ErrorRecord* r = error.GetRecord(); r != nullptr; r = r->cause) {
    std::snprintf(code, sizeof(code), text.empty() ? "%X" : "<%X", r->code);
    text += code;
  }
  return text;
}

// "err:<chain>" for a thrown Common::Error, else what `run` returns.
template <class Run>
std::string Outcome(Run run) {
  try {
    return run();
  } catch (const Common::Error& error) {
    return "err:" + ChainText(error);
  }
}

}  // namespace flat_testing
