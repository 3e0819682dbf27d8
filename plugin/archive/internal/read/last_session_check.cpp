#include "plugin/archive/internal/read/last_session_check.h"

#include <algorithm>
#include <set>
#include <string>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/block/input_stream_manager.h"
#include "plugin/archive/internal/model/item_support.h"
#include "plugin/archive/internal/read/input_item_impl.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/foundation/errors/trace.h"
#include "plugin/foundation/text/message_format.h"

namespace ArchiveApi {
namespace {

constexpr uint64_t kSiteConstant = 0x3B8E61F0D42A975C;
constexpr uint32_t kSessionDataKind = 3;

uint64_t PartBegin(const NonresidentPart& part) { return part.begin->GetUnitOffset(); }

uint64_t PartEnd(const NonresidentPart& part) {
  return PartBegin(part) + GetMarkDistance(part.begin.get(), part.end.get());
}

class CheckLastSessionOperation {
 public:
  CheckLastSessionOperation(RiFilesInputArchive& archive, InputSession& session,
                            bool use_data_stream)
      : session_(session), archive_(archive), use_data_stream_(use_data_stream) {
    if (InputStreamManager* data = archive.GetInputDataStreamManager()) {
      data_stream_size_ = data->GetDataEnd();
    }
    original_size_ = data_stream_size_;
  }

  void Execute() {
    if (!use_data_stream_ && session_.GetDataSize(kSessionDataKind) <= data_stream_size_) return;
    // An empty data file (cut to nothing) holds none of the session's parts: every one lies past
    // its end, and there is no unit to check.
    if (use_data_stream_ && data_stream_size_ == 0) return CheckWithoutData();
    FixItems(false);
    if (use_data_stream_ && FindFirstBadPosition()) {
      FixItems(true);
      const Common::Error warning = MakeErrorWithTwoNumbers(
          TARVO_ERROR_SITE_AT(kSiteConstant, "Execute", 1), kRecoveredPartiallyWarning,
          GetMessageText(kMsgArchiveRecoveredPartially), data_stream_size_, original_size_);
      TraceError(3, warning);
    }
  }

 private:
  void CheckWithoutData() {
    FixItems(true);
    const uint64_t recorded = session_.GetDataSize(kSessionDataKind);
    if (recorded == 0 || recorded == kUnknownHighWaterMark) return;
    const Common::Error warning = MakeErrorWithTwoNumbers(
        TARVO_ERROR_SITE_AT(kSiteConstant, "Execute", 2), kRecoveredPartiallyWarning,
        GetMessageText(kMsgArchiveRecoveredPartially), 0, recorded);
    TraceError(3, warning);
  }

  void FixItems(bool with_data) {
    TreeSpecialSessionEnumerator walk(archive_, session_);
    while (std::shared_ptr<InputItemImpl> item = walk.NextItem()) {
      try {
        if (!PassesItemCheck(*item) || (with_data && !PassesPositionCheck(*item))) {
          archive_.GetInvalidateSupp().InvalidateItem(item->GetId());
          return;
        }
        if (with_data) Trim(*item);
      } catch (const Common::Error& error) {
        const std::string text = "Item is invalidated: id=" + std::to_string(item->GetId());
        Common::Error traced = InitErrorWithAnsiMessage(
            TARVO_ERROR_SITE_AT(kSiteConstant, "FixItems", 1), kReadError, text.c_str());
        SetErrorCause(traced, error);
        TraceError(2, traced);
        archive_.GetInvalidateSupp().InvalidateItem(item->GetId());
      }
    }
  }

  static bool PassesItemCheck(InputItemImpl& item) {
    return !item.GetNonresidentAttributes().empty() || !item.GetResidentAttributes().empty() ||
           item.HasChildren();
  }

  bool PassesPositionCheck(InputItemImpl& item) {
    const NonresidentAttributes& attributes = item.GetNonresidentAttributes();
    if (attributes.empty()) return true;
    uint64_t smallest = ~uint64_t{0};
    for (const NonresidentAttribute& attribute : attributes) {
      for (const NonresidentPart& part : attribute.parts) {
        smallest = std::min(smallest, PartBegin(part));
      }
    }
    return smallest < data_stream_size_;
  }

  void Trim(InputItemImpl& item) {
    const NonresidentAttributes& attributes = item.GetNonresidentAttributes();
    for (size_t index = 0; index < attributes.size(); ++index) {
      const std::deque<NonresidentPart>& parts = attributes[index].parts;
      for (size_t at = 0; at < parts.size(); ++at) {
        if (PartEnd(parts[at]) <= data_stream_size_) continue;
        for (size_t cut = at; cut < parts.size(); ++cut) {
          archive_.GetTotalSession()->SubtractDataSize(0, parts[cut].data_size);
        }
        item.TruncateNonresidentParts(index, static_cast<uint32_t>(at));
        break;
      }
    }
  }

  InputStreamManager& DataManager() {
    InputStreamManager* data = archive_.GetInputDataStreamManager();
    if (data == nullptr) {
      SafeAssertFailed(
          "Archive.GetInputDataStreamManager() && \"Logic is broken: can't read empty stream\"",
          __FILE__, __LINE__);
      throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
    }
    return *data;
  }

  void CollectDataPositions() {
    DataManager();
    if (data_stream_size_ == 0) {
      SafeAssertFailed("DataStreamSize && \"Logic is broken: Can't use data w/o data stream\"",
                       __FILE__, __LINE__);
    }
    if (!data_positions_.empty()) return;
    TreeSpecialSessionEnumerator walk(archive_, session_);
    while (std::shared_ptr<InputItemImpl> item = walk.NextItem()) {
      for (const NonresidentAttribute& attribute : item->GetNonresidentAttributes()) {
        for (const NonresidentPart& part : attribute.parts) {
          if (PartEnd(part) > data_stream_size_) break;
          data_positions_.insert(PartBegin(part));
        }
      }
    }
  }

  bool FindFirstBadPosition() {
    InputStreamManager& data = DataManager();
    CollectDataPositions();
    if (data_positions_.empty()) return false;
    uint64_t bad = *data_positions_.begin();
    for (auto at = data_positions_.rbegin(); at != data_positions_.rend(); ++at) {
      if (data.CheckUnit(*at, UnitCheck::kFull)) {
        if (at == data_positions_.rbegin()) return false;
        bad = *std::prev(at);
        break;
      }
    }
    data_stream_size_ = bad;
    return true;
  }

  InputSession& session_;
  RiFilesInputArchive& archive_;
  uint64_t data_stream_size_ = 0;
  uint64_t original_size_ = 0;
  std::set<uint64_t> data_positions_;
  bool use_data_stream_;
};

}  // namespace

void FlagPartsPastDataEnd(RiFilesInputArchive& archive) {
  InputStreamManager* data = archive.GetInputDataStreamManager();
  InputSession* total = archive.GetTotalSession();
  if (data == nullptr || total == nullptr) return;
  const uint64_t data_end = data->GetDataEnd();
  uint64_t recorded_end = 0;
  for (const auto& session : archive.GetSessionList().sessions()) {
    const uint64_t mark = session->GetDataSize(kSessionDataKind);
    if (mark != kUnknownHighWaterMark) recorded_end = std::max(recorded_end, mark);
  }
  if (recorded_end <= data_end) return;
  TreeSpecialSessionEnumerator walk(archive, *total);
  while (std::shared_ptr<InputItemImpl> item = walk.NextItem()) {
    const NonresidentAttributes& attributes = item->GetNonresidentAttributes();
    for (size_t index = 0; index < attributes.size(); ++index) {
      const std::deque<NonresidentPart>& parts = attributes[index].parts;
      const auto past = std::find_if(parts.begin(), parts.end(), [&](const NonresidentPart& part) {
        return PartEnd(part) > data_end;
      });
      if (past == parts.end()) continue;
      for (auto cut = past; cut != parts.end(); ++cut) total->SubtractDataSize(0, cut->data_size);
      item->TruncateNonresidentParts(index, static_cast<uint32_t>(past - parts.begin()));
    }
  }
  const Common::Error warning = MakeErrorWithTwoNumbers(
      TARVO_ERROR_SITE_AT(kSiteConstant, "FlagPartsPastDataEnd", 1), kRecoveredPartiallyWarning,
      GetMessageText(kMsgArchiveRecoveredPartially), data_end, recorded_end);
  TraceError(3, warning);
}

void RunLastSessionCheck(RiFilesInputArchive& archive, InputSession* session,
                         bool use_data_stream) {
  if (session == nullptr) return;
  CheckLastSessionOperation(archive, *session, use_data_stream).Execute();
}

void CheckLastSession(RiFilesInputArchive& archive) {
  switch (archive.GetPreloadSessionResult()) {
    case SessionLoad::kNoSession:
    case SessionLoad::kUnfinished:
    case SessionLoad::kBroken:
      return;
    default:
      RunLastSessionCheck(archive, archive.GetSessionList().GetLastInputSession(), true);
  }
}

void CheckLastSessionIfNeeded(RiFilesInputArchive& archive, bool force) {
  InputSession* const last = archive.GetSessionList().GetLastInputSession();
  switch (archive.GetPreloadSessionResult()) {
    case SessionLoad::kComplete:
      if (force) RunLastSessionCheck(archive, last, false);
      return;
    case SessionLoad::kUnfinished:
      RunLastSessionCheck(archive, last, force);
      return;
    case SessionLoad::kBroken:
      RunLastSessionCheck(archive, last, true);
      return;
    default:
      return;
  }
}

}  // namespace ArchiveApi
