// `AppBackup::Detail::MakeOneWorkerWorkflow`: a task workflow of one worker in the archive thread
// environment, as both workers of the batching write session are: the frame worker with a queue of
// `capacity` tasks, the operation worker unbounded.
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/async/simple_task_workflow.h"
#include "plugin/items/archive_thread_environment.h"

namespace AppBackup::Detail {

inline std::unique_ptr<Concurrency::SimpleTaskWorkflow> MakeOneWorkerWorkflow(
    bool unbounded, std::uint32_t capacity) {
  Concurrency::TaskWorkflowSettings settings;
  settings.WorkersCount = 1;
  settings.unbounded = unbounded;
  settings.capacity = capacity;
  return std::make_unique<Concurrency::SimpleTaskWorkflow>(
      AttachArchiveThreadEnvironment(settings));
}

}  // namespace AppBackup::Detail
