// The pipeline an archive session's item writer runs on: a memory pool that grants buffers
// within a budget and a task workflow (not started) whose workers execute the item operations.
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/async/memory_pool.h"
#include "plugin/async/task_workflow.h"

namespace AppBackup::Concurrency {

namespace DataProcessing {

struct Environment {
  std::shared_ptr<MemoryPool> memory_pool;
  std::shared_ptr<TaskWorkflow> workflow;  // a SimpleTaskWorkflow with an unbounded queue
  // The block size is an optional value whose flag is set when it is absent: never, once built.
  bool block_size_absent = false;
  uint32_t block_size = 0;  // as given, whatever the pool makes of it
};

}  // namespace DataProcessing

// The session's defaults when it has no options of its own.
inline constexpr uint32_t kDefaultPipelineBlockSize = 262144;
inline constexpr uint32_t kDefaultPipelineLimitPercentage = 50;
inline constexpr uint32_t kDefaultPipelineMinMemoryLimit = 67108864;
inline constexpr uint32_t kDefaultPipelineMaxMemoryLimit = 268435456;

// The workflow takes the settings' accessor, WorkersCount and HireOnDemand; its queue is
// unbounded whatever the settings say.
DataProcessing::Environment CreateDataProcessingEnvironment(uint32_t block_size,
                                                            uint32_t limit_percentage,
                                                            uint32_t minimum_memory_limit,
                                                            uint32_t maximum_memory_limit,
                                                            const TaskWorkflowSettings& settings);

}  // namespace AppBackup::Concurrency
