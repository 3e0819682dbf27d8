// A session bridge for tests of the client write road: it notes `Open`, `OpenStorageItem` and every
// operation of each posted frame as one line, e.g. "OpenStorageItem SqliteRanked 1",
// "CreateItem 2 1 rank 0 a", "WriteProperties 2 rank 0 keys 1", "CreateBlob 3 2 tag 7",
// "AppendBlob 3 mode 0 at 0 size 10" (" null" after it for a null data pointer), "CloseBlob 3
// commit", "CloseItem 2 commit". `PostBatch` can be held at a gate, slowed or made to throw.
//
// Read slots serve scripted frames and blobs, or go to a real read session, and note "OpenView
// 1", "ReadNextFrame 1 max 1000 gave 500", "CancelView 1", "CloseView 1", "OpenBlob 1 key 0 tag 7
// gave 2", "ReadBlock 2 at 0 size 10 sequential" (or "positional"), "ReadNextBlock 2 size 10",
// "CloseBlob 2". Without either they raise 0x15d0016 "The operation is not supported.".
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/hostcommon/error.h"
#include "plugin/protocol/item_data.h"
#include "plugin/protocol/read_session.h"
#include "plugin/protocol/session_bridge.h"

namespace AppBackup::testing {

// A buffer holding the bytes of `text`.
std::unique_ptr<Buffer> TextBuffer(const std::string& text);

// The bytes `buffer` holds, as text.
std::string BufferText(const Buffer& buffer);

// The "Expression" parameter of a failed-check error; empty when there is none.
std::string ExpressionOf(const Common::Error& error);

// The text of the error's first record, narrowed.
std::string MessageOf(const Common::Error& error);

class RecordingBridge : public ArchiveSessionBridge {
 public:
  std::uint64_t OpenBlob(std::uint64_t view, std::uint64_t item_key, std::uint8_t tag) override;
  std::unique_ptr<Buffer> ReadNextBlock(std::uint64_t blob, std::uint64_t size) override;
  std::unique_ptr<Buffer> ReadBlock(std::uint64_t blob, std::uint64_t position, std::uint64_t size,
                                    bool sequential) override;
  void CloseBlob(std::uint64_t blob) override;
  std::uint64_t OpenView(const ItemSelection& selection) override;
  void ReadNextFrame(std::uint64_t view, std::uint32_t max_count,
                     std::vector<ItemData>& frame) override;
  void CancelView(std::uint64_t view) override;
  void CloseView(std::uint64_t view) override;
  void OpenStorageItem(const std::u16string& storage_name, std::uint64_t handle,
                       PropertyMapHolder storage_properties) override;
  void PostBatch(std::unique_ptr<WriteOperationsBatch> batch) override;
  void Open(const std::u16string& archive_name, std::uint32_t mode,
            ArchiveSessionOptions& options) override;
  void Cancel() override;
  void Close(bool commit) override;
  void DeleteRoots(std::uint64_t low_backup_time, std::uint64_t high_backup_time) override;
  ChainMap GetDeletableVersions(const std::set<std::uint64_t>& versions) override;
  void DeleteItems(const std::set<std::uint64_t>& versions) override;
  bool CheckItems(const std::set<std::uint64_t>& versions, ItemCheckControl& control) override;
  bool Check(ItemCheckControl& control) override;
  bool ReplicateItems(const ChainMap& chains, ItemStorageWriter& target,
                      ItemCheckControl& control) override;
  void SetWriteSpeed(std::uint32_t limit) override;
  void SetWriteSpeedPercent(std::uint32_t percent) override;
  std::shared_ptr<ItemStorageInfo> GetSingleStorageInfo() override;

  // Every line so far: opens and the operations of the posted frames, in order.
  std::vector<std::string> Log() const;
  // The operation lines of each posted frame.
  std::vector<std::vector<std::string>> Frames() const;
  // The data appended sequentially to each blob, and the data of whole blobs, by handle.
  std::map<std::uint64_t, std::string> BlobData() const;
  std::size_t PostCount() const;

  // While closed, PostBatch waits at the gate (it starts open).
  void CloseGate();
  void OpenGate();
  // Posts from the `number`-th on (1 is the first) throw `error` instead of recording.
  void FailPostsFrom(std::size_t number, const Common::Error& error);
  void DelayPosts(std::chrono::milliseconds delay);
  // Waits (up to ten seconds) until `count` posts have been recorded or failed.
  bool WaitForPosts(std::size_t count) const;

  // Scripted reads: views and blobs take handles 1, 2, 3 ...; frame reads of any view take the
  // frames in turn, then get empty ones; a blob of any item holds the text `blobs` has for its
  // tag, and a read gives at most `max_block` bytes of it.
  void ServeFrames(std::vector<ItemDataFrame> frames);
  void ServeBlobs(std::map<std::uint8_t, std::string> blobs, std::uint64_t max_block = UINT64_MAX);
  // Every read slot goes to `session` (the scripts are then unused).
  void ForwardReads(std::shared_ptr<ReadSession> session);
  // CloseBlob throws `error` after noting the call.
  void FailCloseBlob(const Common::Error& error);
  // How many lines start with `prefix`.
  std::size_t Count(const std::string& prefix) const;

 private:
  struct ScriptedBlob {
    std::string data;
    std::uint64_t position = 0;
  };

  void Note(std::string line);
  // The session to forward reads to; null while scripted. Raises 0x15d0016 without a script.
  std::shared_ptr<ReadSession> Reads() const;
  // Up to max_block_ bytes of the scripted blob at `position`.
  std::unique_ptr<Buffer> ScriptedRead(std::uint64_t blob, std::uint64_t position,
                                       std::uint64_t size, bool move);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> log_;
  std::vector<std::vector<std::string>> frames_;
  std::map<std::uint64_t, std::string> blob_data_;
  std::size_t posts_ = 0;
  bool gate_open_ = true;
  std::size_t fail_from_ = 0;  // 0: never
  Common::Error failure_;
  std::chrono::milliseconds delay_{0};

  bool scripted_ = false;
  std::shared_ptr<ReadSession> reads_;
  std::vector<ItemDataFrame> frames_to_serve_;
  std::size_t next_frame_ = 0;
  std::map<std::uint8_t, std::string> blobs_to_serve_;
  std::uint64_t max_block_ = UINT64_MAX;
  std::map<std::uint64_t, ScriptedBlob> open_blobs_;
  std::uint64_t last_handle_ = 0;
  Common::Error close_blob_failure_;
};

}  // namespace AppBackup::testing
