/*
 * Builds the two parts of a pipeline from plain numbers and a caller's settings, and returns them
 * in a value whose shared pointers let copies use the same pool and queue.
 */
#include "plugin/async/data_processing_environment.h"

#include "plugin/async/simple_task_workflow.h"

namespace AppBackup::Concurrency {

DataProcessing::Environment CreateDataProcessingEnvironment(uint32_t block_size,
                                                            uint32_t limit_percentage,
                                                            uint32_t minimum_memory_limit,
                                                            uint32_t maximum_memory_limit,
                                                            const TaskWorkflowSettings& settings) {
  DataProcessing::Environment environment;
  environment.block_size = block_size;
  environment.memory_pool =
      CreateMemoryPool(block_size, limit_percentage, minimum_memory_limit, maximum_memory_limit);
  // Starts from defaults and copies field by field, so a setting not named below never reaches the
  // workflow from the caller; one added to TaskWorkflowSettings needs its own line here.
  TaskWorkflowSettings workflow_settings;
  workflow_settings.environment_accessor = settings.environment_accessor;
  workflow_settings.WorkersCount = settings.WorkersCount;
  workflow_settings.reserved = settings.reserved;
  workflow_settings.HireOnDemand = settings.HireOnDemand;
  workflow_settings.unbounded = true;
  workflow_settings.capacity = 0;
  environment.workflow = std::make_shared<SimpleTaskWorkflow>(workflow_settings);
  return environment;
}

}  // namespace AppBackup::Concurrency
