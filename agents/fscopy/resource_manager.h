#pragma once
// The descriptor budget of a sync run: a counting semaphore sized once from the hard limit of
// open descriptors and the descriptors already open, minus a reserve for opens that take no
// unit. Lock waits (first come, first served) at most the timeout and never past the context;
// Lock and Unlock are safe from any thread.

#include <chrono>
#include <cstdint>
#include <memory>

#include "agents/base/context.h"
#include "agents/base/result.h"

namespace agent::fscopy {

class ResourceManager {
 public:
  virtual ~ResourceManager() = default;
  // Takes one unit. Fails with kDeadlineExceeded when none came free within the timeout, or
  // with the context's error once it has ended (at once, even when a unit is free).
  virtual base::Error Lock() = 0;
  virtual void Unlock() = 0;
};

// How the budget splits the spare descriptors.
struct DescriptorBudget {
  std::int64_t churn = 0;      // reserve never handed out
  std::int64_t available = 0;  // units of the semaphore
};
// spare = limit - open; churn = max(spare / 500, pool_workers); available = spare - churn.
DescriptorBudget ComputeDescriptorBudget(std::uint64_t limit, std::int64_t open,
                                         std::int64_t pool_workers);

// The hard limit of open descriptors; 4096 with an error when it cannot be read.
base::Result<std::uint64_t> GetOpenFileLimit();

// Fails with "not enough file descriptors available for file system operations" when no unit
// would be available. `pool_workers` is the sum of both pools' sizes.
base::Result<std::unique_ptr<ResourceManager>> NewResourceManager(const base::ContextPtr& ctx,
                                                                  std::chrono::nanoseconds timeout,
                                                                  std::int64_t pool_workers);

// A budget with exactly `units` units (no limit lookup), for tests.
std::unique_ptr<ResourceManager> TEST_NewResourceManagerWithUnits(const base::ContextPtr& ctx,
                                                                  std::chrono::nanoseconds timeout,
                                                                  std::int64_t units);

}  // namespace agent::fscopy
