// Access to the host's operational context of the calling thread, kept by the host library
// `libjunova`. The job framework carries it into the threads it starts. Safe from any thread.
#pragma once

#include <cstdint>

#include "platform/junova/junova.h"

inline constexpr uint32_t kGetContextErrorCode = 0xB70008;
inline constexpr uint32_t kSetContextErrorCode = 0xB70007;

namespace Core {

class OperationalContextAccessor {
 public:
  // The calling thread's context, not owned by the caller; null when there is none.
  virtual OperationalContext* GetContext() = 0;
  virtual ~OperationalContextAccessor() = default;
};

class OperationalContextAccessorImpl : public OperationalContextAccessor {
 public:
  // A failure of the host library is traced at level 1 (0xB70008) and gives null.
  OperationalContext* GetContext() override;
  // Makes `context` (null: none) current; the caller keeps it. A failure is traced at level 1
  // and raised (0xB70007).
  void SetContext(OperationalContext* context);
};

// The process-wide accessor.
OperationalContextAccessorImpl& GetOperationalContextAccessor();

}  // namespace Core
