// The session list of an input archive: every session of the metadata stream loaded in order
// (`PreloadSessions`), the kind-1 links collected on the way, and the merge of all sessions into
// the total session (`GetTotalSession`). Built once, on the thread that opens the archive.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "plugin/archive/internal/read/input_session.h"
#include "plugin/archive/internal/read/metadata_stream_producer.h"
#include "plugin/archive/internal/read/slice_record_pin.h"

namespace ArchiveApi {

// Walks the items of one session: the reading side's enumerator, handed in by its caller.
using SessionItemWalk = std::function<std::unique_ptr<ItemIdEnumerator>(InputSession&)>;

// {item, linked item, position of the linked item}: 28 bytes on disk, a record here.
struct LinkRecord {
  uint64_t item_id;
  uint64_t linked_item_id;
  StreamPosition position;
};

class InputSessionList {
 public:
  explicit InputSessionList(InputStreamManager& manager)
      : manager_(manager), end_(manager.GetDataEnd()) {}

  InputStreamManager& manager() { return manager_; }
  uint64_t& end() { return end_; }
  uint32_t& tail_state() { return tail_state_; }
  uint32_t GetTailState() const { return tail_state_; }
  // What the slices' records pinned by the loads may still take.
  uint64_t& pin_budget() { return pin_budget_; }
  std::deque<std::unique_ptr<InputSession>>& sessions() { return sessions_; }
  InputSession* GetLastInputSession() {
    return sessions_.empty() ? nullptr : sessions_.back().get();
  }

 private:
  InputStreamManager& manager_;
  uint64_t end_;
  uint32_t tail_state_ = kTailClean;
  uint64_t pin_budget_ = kSlicePinBudgetBytes;
  std::deque<std::unique_ptr<InputSession>> sessions_;
};

// The load result of the last session kept, or no session. 0x1703F6 for an unsupported format,
// 0x1703E8 for a session after a broken one; load errors pass on.
SessionLoad PreloadSessions(InputSessionList& list, std::vector<LinkRecord>& links,
                            const SessionItemWalk& walk);
// The same over a metadata stream the caller made over the list's manager.
SessionLoad PreloadSessions(InputSessionList& list, SequenceInputStream& stream,
                            std::vector<LinkRecord>& links, const SessionItemWalk& walk);
void CollectSessionLinks(InputSession& session, uint16_t kind, std::vector<LinkRecord>& links);
// 0x1703E9 for an empty list.
std::unique_ptr<InputSession> GetTotalSession(InputSessionList& list);
void MergeSessionInto(InputSession& total, InputSession& session);

}  // namespace ArchiveApi
