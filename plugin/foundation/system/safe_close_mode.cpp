/*
 * Reads the environment variable once during static initialisation and serves the parsed mode from
 * a constant, so later changes to the environment have no effect.
 */
#include "plugin/foundation/system/safe_close_mode.h"

#include <cstdlib>
#include <cstring>

namespace {

const int32_t safe_close_mode = ParseSafeCloseMode(std::getenv("VELMORA_SAFE_CLOSE"));

}  // namespace

int32_t ParseSafeCloseMode(const char* value) {
  if (value == nullptr) return kSafeCloseAbort;
  // Tested first, so a value containing both words gives kSafeCloseBreak.
  if (std::strstr(value, "break") != nullptr) return kSafeCloseBreak;
  if (std::strstr(value, "abort") != nullptr) return kSafeCloseAbort;
  return kSafeCloseReturn;
}

int32_t GetSafeCloseMode() { return safe_close_mode; }
