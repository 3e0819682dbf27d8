// The client archive session over a session bridge: it stores nothing itself, forwards each
// operation to the bridge behind an open and a cancellation check, owns the batching write session
// of a writable session, and builds the data-processing pipeline on first demand.
//
// Open modes: only the low 31 bits count; 0 is read-only, anything else writable. The session
// reads only the named options of `ArchiveSessionOptions::Options` (keys below; an absent key
// gives its default) and hands the whole record to the bridge's `Open`, the last step of creation.
// Cancelling `outer_canceller` cancels the session until the session is destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "plugin/client/archive_session.h"
#include "plugin/foundation/threads/canceller.h"
#include "plugin/protocol/session_bridge.h"

namespace AppBackup {

inline constexpr char kPipelineBlockSizeOption[] = "PipelineBlockSize";
inline constexpr char kPipelineLimitPercentageOption[] = "PipelineLimitPercentage";
inline constexpr char kPipelineMinMemoryLimitOption[] = "PipelineMinMemoryLimit";
inline constexpr char kPipelineMaxMemoryLimitOption[] = "PipelineMaxMemoryLimit";

struct PipelineOptions {
  std::uint32_t block_size = Concurrency::kDefaultPipelineBlockSize;
  std::uint32_t limit_percentage = Concurrency::kDefaultPipelineLimitPercentage;
  std::uint32_t min_memory_limit = Concurrency::kDefaultPipelineMinMemoryLimit;
  std::uint32_t max_memory_limit = Concurrency::kDefaultPipelineMaxMemoryLimit;
};

// The four pipeline options as unsigned 32-bit numbers; a conversion error passes through.
PipelineOptions GetPipelineOptions(const PropertyMap& options);

// `bridge` and `outer_canceller` must not be null. A failure releases what was built and passes
// through; the bridge is then not opened, or as its `Open` left it.
std::unique_ptr<ArchiveSession> CreateSimpleArchiveSession(
    std::shared_ptr<ArchiveSessionBridge> bridge, const std::u16string& stream_name,
    std::uint32_t mode, const ArchiveSessionOptions& options,
    std::shared_ptr<Canceller> outer_canceller);

}  // namespace AppBackup
