/*
 * Stands in for a session bridge and turns what it is asked to do into log lines. PostBatch runs a
 * batch through FrameLines, which writes the operations as text and collects blob bytes. Read
 * calls ask Reads where to go: to a forwarded session, or to scripted frames and blobs. One mutex
 * guards the state and is not recursive, so Note and Reads, which lock it themselves, are called
 * with it free. The condition variable serves both the gate and the waiters for posts.
 */
#include "plugin/protocol/testing/recording_bridge.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "plugin/foundation/errors/error.h"
#include "plugin/items/item_reader.h"
#include "plugin/items/testing/fake_tree_storage.h"

namespace AppBackup::testing {
namespace {

constexpr std::uint64_t kSiteConstant = 0x47D0B2E95C1A836F;

[[noreturn]] void NotSupported() { ThrowOperationNotSupported(TARVO_ERROR_SITE(kSiteConstant)); }

// A null buffer and an empty one both give an empty string. The length comes from the buffer, so
// zero bytes inside the data are kept.
std::string Text(const std::shared_ptr<Buffer>& data) {
  if (data == nullptr || data->GetDataSize() == 0) return {};
  return std::string(static_cast<const char*>(data->GetData()), data->GetDataSize());
}

std::string Commit(bool commit) { return commit ? "commit" : "drop"; }

// One line per operation of the frame, in its order.
class FrameLines {
 public:
  FrameLines(WriteOperationsBatch& batch, std::map<std::uint64_t, std::string>& blob_data)
      : batch_(batch), blob_data_(blob_data) {}

  // Call it once per object: the cursors are not set back, so a second run would look for
  // operations beyond those the batch holds.
  std::vector<std::string> Take() {
    std::vector<std::string> lines;
    for (const std::uint8_t code : batch_.kinds) Line(static_cast<WriteOperationKind>(code), lines);
    return lines;
  }

 private:
  // The batch lists operation codes in order in kinds, while the operations lie in one container
  // per kind. Each container has its own cursor: for the codes create item, add item, create item
  // this gives create_items 0, add_items 0 and create_items 1. The batch must hold an operation
  // for each code, as the end is not checked.
  template <class Container>
  static auto& Next(Container& container, std::size_t& index) {
    auto it = container.begin();
    std::advance(it, index++);
    return *it;
  }

  void Line(WriteOperationKind kind, std::vector<std::string>& lines) {
    switch (kind) {
      case WriteOperationKind::kCreateItem: {
        const auto& op = Next(batch_.create_items, create_items_);
        lines.push_back("CreateItem " + std::to_string(op.item_handle) + " " +
                        std::to_string(op.parent_handle) + " rank " + std::to_string(op.rank) +
                        " " + Narrow(op.uid.name) + (op.referenced ? " referenced" : ""));
        return;
      }
      case WriteOperationKind::kUpdateItem: {
        const auto& op = Next(batch_.update_items, update_items_);
        const std::string item = std::to_string(op.item_handle);
        // One update may give several lines or none: one per rank, then references, then removed
        // children. Two ranks and one removed child make three lines.
        for (const auto& [rank, properties] : op.properties) {
          lines.push_back("WriteProperties " + item + " rank " + std::to_string(rank) + " keys " +
                          std::to_string(properties == nullptr ? 0 : properties->size()));
        }
        for (const auto& reference : op.references) {
          lines.push_back("Reference " + item + " " + Narrow(reference.name));
        }
        for (const auto& name : op.removed_children) {
          lines.push_back("RemoveChild " + item + " " + Narrow(name));
        }
        return;
      }
      case WriteOperationKind::kCloseItem: {
        const auto& op = Next(batch_.close_items, close_items_);
        lines.push_back("CloseItem " + std::to_string(op.item_handle) + " " + Commit(op.commit));
        return;
      }
      case WriteOperationKind::kAddItem: {
        const auto& op = Next(batch_.add_items, add_items_);
        std::string line = "AddItem " + std::to_string(op.item_handle) + " " +
                           std::to_string(op.parent_handle) + " " + Narrow(op.uid.name);
        if (op.blob.HasValue()) {
          const auto& blob = op.blob.Get();
          line += " blob tag " + std::to_string(blob.identity.tag);
          blob_data_[blob.blob_handle] = Text(blob.data);
        }
        lines.push_back(line);
        return;
      }
      case WriteOperationKind::kCreateBlob: {
        // Makes no entry in blob_data_, so a blob closed without sequential appends is missing
        // there, not empty.
        const auto& op = Next(batch_.create_blobs, create_blobs_);
        lines.push_back("CreateBlob " + std::to_string(op.blob_handle) + " " +
                        std::to_string(op.item_handle) + " tag " + std::to_string(op.identity.tag));
        return;
      }
      case WriteOperationKind::kAppendBlob: {
        const auto& op = Next(batch_.append_blobs, append_blobs_);
        // Null and empty data both count as size 0; the trailing " null" tells them apart.
        const std::uint64_t size = op.data == nullptr ? 0 : op.data->GetDataSize();
        lines.push_back("AppendBlob " + std::to_string(op.blob_handle) + " mode " +
                        std::to_string(static_cast<std::uint32_t>(op.mode)) + " at " +
                        std::to_string(op.position) + " size " + std::to_string(size) +
                        (op.data == nullptr ? " null" : ""));
        // Only sequential appends build up the content: "ab" then "cd" gives "abcd". Other modes
        // leave just the log line, and op.position is not used for placing bytes.
        if (op.mode == AppendBlobMode::kSequential) blob_data_[op.blob_handle] += Text(op.data);
        return;
      }
      case WriteOperationKind::kCloseBlob: {
        const auto& op = Next(batch_.close_blobs, close_blobs_);
        lines.push_back("CloseBlob " + std::to_string(op.blob_handle) + " " + Commit(op.commit));
        return;
      }
      case WriteOperationKind::kAddBlob: {
        const auto& op = Next(batch_.add_blobs, add_blobs_);
        lines.push_back("AddBlob " + std::to_string(op.blob_handle) + " " +
                        std::to_string(op.item_handle) + " tag " + std::to_string(op.identity.tag));
        blob_data_[op.blob_handle] = Text(op.data);
        return;
      }
    }
    // Reached only by a code that matches no case, since each case returns. No cursor moves, so
    // later operations still pair up.
    lines.push_back("Unknown " + std::to_string(static_cast<int>(kind)));
  }

  WriteOperationsBatch& batch_;
  std::map<std::uint64_t, std::string>& blob_data_;
  std::size_t create_items_ = 0, update_items_ = 0, close_items_ = 0, add_items_ = 0;
  std::size_t create_blobs_ = 0, append_blobs_ = 0, close_blobs_ = 0, add_blobs_ = 0;
};

}  // namespace

std::unique_ptr<Buffer> TextBuffer(const std::string& text) {
  return CreateBufferOverBlob(std::vector<std::uint8_t>(text.begin(), text.end()));
}

std::string BufferText(const Buffer& buffer) {
  if (buffer.GetDataSize() == 0) return {};
  return std::string(static_cast<const char*>(buffer.GetData()), buffer.GetDataSize());
}

std::string ExpressionOf(const Common::Error& error) {
  const ErrorRecord* record = error.GetRecord();
  if (record == nullptr) return {};
  const char* expression = record->operations->GetAnsiParameter(record, "Expression");
  return expression == nullptr ? std::string() : expression;
}

std::string MessageOf(const Common::Error& error) {
  const ErrorRecord* record = error.GetRecord();
  if (record == nullptr) return {};
  std::u16string text;
  record->operations->GetRecordText(text, record);
  return Narrow(text);
}

std::uint64_t RecordingBridge::OpenBlob(std::uint64_t view, std::uint64_t item_key,
                                        std::uint8_t tag) {
  // view and item_key do not matter to the script, which finds the text by tag alone. The line is
  // noted last because it carries the handle, so a failed open leaves no line.
  std::uint64_t blob = 0;
  if (auto reads = Reads()) {
    blob = reads->OpenBlob(view, item_key, tag);
  } else {
    std::lock_guard guard(mutex_);
    const auto it = blobs_to_serve_.find(tag);
    if (it == blobs_to_serve_.end()) ThrowItemBlobNotFound(TARVO_ERROR_SITE(kSiteConstant), tag);
    blob = ++last_handle_;
    open_blobs_[blob].data = it->second;
  }
  Note("OpenBlob " + std::to_string(view) + " key " + std::to_string(item_key) + " tag " +
       std::to_string(tag) + " gave " + std::to_string(blob));
  return blob;
}

std::unique_ptr<Buffer> RecordingBridge::ReadNextBlock(std::uint64_t blob, std::uint64_t size) {
  Note("ReadNextBlock " + std::to_string(blob) + " size " + std::to_string(size));
  if (auto reads = Reads()) return reads->ReadNextBlock(blob, size);
  return ScriptedRead(blob, UINT64_MAX, size, true);
}

std::unique_ptr<Buffer> RecordingBridge::ReadBlock(std::uint64_t blob, std::uint64_t position,
                                                   std::uint64_t size, bool sequential) {
  Note("ReadBlock " + std::to_string(blob) + " at " + std::to_string(position) + " size " +
       std::to_string(size) + (sequential ? " sequential" : " positional"));
  if (auto reads = Reads()) return reads->ReadBlock(blob, position, size, sequential);
  // Only a sequential read moves the position; a positional one leaves the next ReadNextBlock
  // where it was.
  return ScriptedRead(blob, position, size, sequential);
}

void RecordingBridge::CloseBlob(std::uint64_t blob) {
  Note("CloseBlob " + std::to_string(blob));
  // Copied out in a scope of its own: the lock must be free again before Reads takes it, and the
  // throw happens without it.
  Common::Error failure;
  {
    std::lock_guard guard(mutex_);
    failure = close_blob_failure_;
  }
  // Code 0 means no failure was set. With one set, the blob stays open in the script and a
  // forwarded session is not told.
  if (failure.GetCode() != 0) throw failure;
  if (auto reads = Reads()) return reads->CloseBlob(blob);
  std::lock_guard guard(mutex_);
  open_blobs_.erase(blob);
}

std::uint64_t RecordingBridge::OpenView(const ItemSelection& selection) {
  std::uint64_t view = 0;
  if (auto reads = Reads()) {
    view = reads->OpenView(selection);
  } else {
    std::lock_guard guard(mutex_);
    view = ++last_handle_;
  }
  Note("OpenView " + std::to_string(view));
  return view;
}

void RecordingBridge::ReadNextFrame(std::uint64_t view, std::uint32_t max_count,
                                    std::vector<ItemData>& frame) {
  if (auto reads = Reads()) {
    reads->ReadNextFrame(view, max_count, frame);
  } else {
    std::lock_guard guard(mutex_);
    frame.clear();
    // Each frame is moved out and so served once, whole, whatever max_count is. After the last one
    // the cleared frame stays empty, which readers take as the end.
    if (next_frame_ < frames_to_serve_.size()) frame = std::move(frames_to_serve_[next_frame_++]);
  }
  Note("ReadNextFrame " + std::to_string(view) + " max " + std::to_string(max_count) + " gave " +
       std::to_string(frame.size()));
}

void RecordingBridge::CancelView(std::uint64_t view) {
  Note("CancelView " + std::to_string(view));
  if (auto reads = Reads()) reads->CancelView(view);
}

void RecordingBridge::CloseView(std::uint64_t view) {
  Note("CloseView " + std::to_string(view));
  if (auto reads = Reads()) reads->CloseView(view);
}

std::shared_ptr<ReadSession> RecordingBridge::Reads() const {
  std::lock_guard guard(mutex_);
  // scripted_ covers all read slots: after ServeBlobs alone, frame reads give empty frames and do
  // not raise.
  if (reads_ == nullptr && !scripted_) NotSupported();
  return reads_;
}

std::unique_ptr<Buffer> RecordingBridge::ScriptedRead(std::uint64_t blob, std::uint64_t position,
                                                      std::uint64_t size, bool move) {
  std::lock_guard guard(mutex_);
  const auto it = open_blobs_.find(blob);
  if (it == open_blobs_.end()) ThrowExpressionError(TARVO_ERROR_SITE(kSiteConstant), "known blob");
  ScriptedBlob& scripted = it->second;
  if (position == UINT64_MAX) position = scripted.position;
  // Clamping start to the size keeps the subtraction below from wrapping. With 4 bytes, max_block_
  // 2 and size 10, position 3 gives start 3 and count 1; position 9 gives start 4 and an empty
  // buffer.
  const std::uint64_t start = std::min<std::uint64_t>(position, scripted.data.size());
  const std::uint64_t count =
      std::min({size, max_block_, static_cast<std::uint64_t>(scripted.data.size()) - start});
  if (move) scripted.position = start + count;
  return TextBuffer(scripted.data.substr(start, count));
}

void RecordingBridge::ServeFrames(std::vector<ItemDataFrame> frames) {
  std::lock_guard guard(mutex_);
  scripted_ = true;
  frames_to_serve_ = std::move(frames);
  next_frame_ = 0;
}

void RecordingBridge::ServeBlobs(std::map<std::uint8_t, std::string> blobs,
                                 std::uint64_t max_block) {
  // Blobs already open keep the text they were opened with, but their next reads follow the new
  // max_block.
  std::lock_guard guard(mutex_);
  scripted_ = true;
  blobs_to_serve_ = std::move(blobs);
  max_block_ = max_block;
}

void RecordingBridge::ForwardReads(std::shared_ptr<ReadSession> session) {
  std::lock_guard guard(mutex_);
  // A session takes precedence over scripts; null goes back to them.
  reads_ = std::move(session);
}

void RecordingBridge::FailCloseBlob(const Common::Error& error) {
  std::lock_guard guard(mutex_);
  close_blob_failure_ = error;
}

std::size_t RecordingBridge::Count(const std::string& prefix) const {
  std::lock_guard guard(mutex_);
  // A plain prefix test: "CloseBlob 1" also counts "CloseBlob 10".
  return std::count_if(log_.begin(), log_.end(),
                       [&](const std::string& line) { return line.starts_with(prefix); });
}

void RecordingBridge::OpenStorageItem(const std::u16string& storage_name, std::uint64_t handle,
                                      PropertyMapHolder) {
  Note("OpenStorageItem " + Narrow(storage_name) + " " + std::to_string(handle));
}

void RecordingBridge::PostBatch(std::unique_ptr<WriteOperationsBatch> batch) {
  std::unique_lock lock(mutex_);
  // Waiting gives up the lock, so OpenGate and the log getters work while a post is held.
  changed_.wait(lock, [&] { return gate_open_; });
  const auto delay = delay_;
  if (delay.count() > 0) {
    // Sleeps without the lock so other calls go on. Posts from several threads are therefore
    // recorded in the order they get the lock back, and the gate is not looked at again.
    lock.unlock();
    std::this_thread::sleep_for(delay);
    lock.lock();
  }
  // Counted and announced before a possible throw, so WaitForPosts sees failed posts too. The lock
  // is still held, so a woken waiter finds the lines already in place.
  ++posts_;
  changed_.notify_all();
  // With fail_from_ 3, posts 1 and 2 are recorded and each one from the third throws, leaving no
  // lines and no blob data.
  if (fail_from_ != 0 && posts_ >= fail_from_) throw failure_;
  std::vector<std::string> lines = FrameLines(*batch, blob_data_).Take();
  log_.insert(log_.end(), lines.begin(), lines.end());
  frames_.push_back(std::move(lines));
}

void RecordingBridge::Open(const std::u16string& archive_name, std::uint32_t mode,
                           ArchiveSessionOptions&) {
  Note("Open " + Narrow(archive_name) + " " + std::to_string(mode));
}
void RecordingBridge::Cancel() { Note("Cancel"); }
void RecordingBridge::Close(bool commit) { Note("Close " + Commit(commit)); }
// This and the calls below that use NotSupported raise even when a script or session is set.
void RecordingBridge::DeleteRoots(std::uint64_t, std::uint64_t) { NotSupported(); }
ChainMap RecordingBridge::GetDeletableVersions(const std::set<std::uint64_t>&) { NotSupported(); }
void RecordingBridge::DeleteItems(const std::set<std::uint64_t>&) { NotSupported(); }
bool RecordingBridge::CheckItems(const std::set<std::uint64_t>&, ItemCheckControl&) {
  NotSupported();
}
bool RecordingBridge::Check(ItemCheckControl&) { NotSupported(); }
bool RecordingBridge::ReplicateItems(const ChainMap&, ItemStorageWriter&, ItemCheckControl&) {
  NotSupported();
}
void RecordingBridge::SetWriteSpeed(std::uint32_t) {}
void RecordingBridge::SetWriteSpeedPercent(std::uint32_t) {}
std::shared_ptr<ItemStorageInfo> RecordingBridge::GetSingleStorageInfo() { return nullptr; }

std::vector<std::string> RecordingBridge::Log() const {
  std::lock_guard guard(mutex_);
  return log_;
}

std::vector<std::vector<std::string>> RecordingBridge::Frames() const {
  std::lock_guard guard(mutex_);
  return frames_;
}

std::map<std::uint64_t, std::string> RecordingBridge::BlobData() const {
  std::lock_guard guard(mutex_);
  return blob_data_;
}

std::size_t RecordingBridge::PostCount() const {
  std::lock_guard guard(mutex_);
  return posts_;
}

void RecordingBridge::CloseGate() {
  std::lock_guard guard(mutex_);
  gate_open_ = false;
}

void RecordingBridge::OpenGate() {
  std::lock_guard guard(mutex_);
  gate_open_ = true;
  // Wakes all, because waiters for posts share the variable and a single wake-up could reach one
  // of them instead of a held post.
  changed_.notify_all();
}

void RecordingBridge::FailPostsFrom(std::size_t number, const Common::Error& error) {
  std::lock_guard guard(mutex_);
  // Numbers count from the bridge's first post, not from this call; 0 turns failing off.
  fail_from_ = number;
  failure_ = error;
}

void RecordingBridge::DelayPosts(std::chrono::milliseconds delay) {
  std::lock_guard guard(mutex_);
  delay_ = delay;
}

bool RecordingBridge::WaitForPosts(std::size_t count) const {
  std::unique_lock lock(mutex_);
  // Gives false if the time runs out first.
  return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return posts_ >= count; });
}

void RecordingBridge::Note(std::string line) {
  std::lock_guard guard(mutex_);
  log_.push_back(std::move(line));
}

}  // namespace AppBackup::testing
