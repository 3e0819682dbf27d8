// A test-only view into the loaded module, exported by the module's test twin alone: hosts that
// test the module boundary fetch it with dlsym("TEST_GetModuleProbe").
#pragma once

#include <cstdint>

struct ModuleProbe {
  // Throws a `Common::Error` made inside the module: 0x15d0015 "The object is invalid." caused by
  // the failed-expression error for `expression`.
  void (*ThrowChainedError)(const char* expression);
  // Sends a text record through the module's trace registry.
  void (*TraceText)(int32_t level, const char16_t* text);
  // Starts the job framework's service and runs one job on its work pool; the job's error code
  // (0 on success).
  uint32_t (*RunPooledJob)();
  // The text of catalog entry `entry` in the module's current catalog.
  const char16_t* (*MessageText)(uint32_t entry);
  // The module's locale folders, joined by ",".
  const char* (*Locales)();
  // Starts the archive engine's stream writer; its compression thread count.
  uint32_t (*StartStreamWriter)();
};

extern "C" __attribute__((visibility("default"))) const ModuleProbe* TEST_GetModuleProbe();
