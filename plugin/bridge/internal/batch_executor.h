// Runs one batch of item and blob operations on a write session's tables, in the order of its
// kinds vector. Any error ends the batch at the failing operation; what ran before stays done.
#pragma once

#include <memory>

#include "plugin/bridge/internal/write_session_state.h"
#include "plugin/protocol/write_operations_batch.h"

namespace AppBackup::Detail {

void ExecuteBatch(WriteSessionState& session, std::unique_ptr<WriteOperationsBatch> batch);

}  // namespace AppBackup::Detail
