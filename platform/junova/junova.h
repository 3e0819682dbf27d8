// Stand-in of the host's operational-context library: one context pointer per thread, and a
// fault switch that makes the calls fail. The caller keeps ownership of the contexts it sets.
#pragma once

#include <cstdint>

namespace Core {

// The host's operational context; the plug-in only passes pointers to it around.
class OperationalContext {
 public:
  virtual ~OperationalContext() = default;
};

}  // namespace Core

extern "C" {
// Stores the calling thread's context in `*context`; false on failure or when it has none.
bool GetOperationalContext(Core::OperationalContext** context, int32_t flags);
// Makes `context` (null: none) the calling thread's context; false on failure.
bool SetOperationalContext(Core::OperationalContext* context, int32_t flags);
}

namespace junova {

// Fault switch: while set, both calls fail.
void SetFailing(bool failing);

}  // namespace junova
