/*
 * Checks the blob stream on top of a batching session whose bridge records each operation as a
 * line of text. One test drives each kind of write and both ways of closing a blob, then compares
 * the whole log once the session's Close has sent the last frame. The other cancels the session
 * between two writes and looks at the position.
 */
#include "plugin/client/client_blob_output_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/client/batching_client_write_session.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/foundation/threads/canceller.h"
#include "plugin/protocol/testing/recording_bridge.h"

namespace AppBackup {
namespace {

using error_testing::ExpectThrown;
using testing::RecordingBridge;
using testing::TextBuffer;

TEST(ClientBlobOutputStream, WritesBecomeAppendsAtTheStreamsOffsets) {
  auto bridge = std::make_shared<RecordingBridge>();
  auto session = CreateBatchingClientWriteSession(bridge, 4, 1 << 20);
  const std::uint64_t root = session->OpenStorageItem(u"SqliteRanked", nullptr);
  auto stream = CreateClientBlobOutputStream(session, session->CreateBlob(root, BlockInfo{9, 0}));
  stream->Write(TextBuffer("0123456789"));
  stream->Write(TextBuffer("abcdefghij"));
  EXPECT_EQ(stream->GetPosition(), 20u);
  stream->SetPosition(100);
  stream->Write(TextBuffer("12345"));
  // SetPosition sends nothing to the session; the write starts at 100 and its 5 bytes end at 105.
  EXPECT_EQ(stream->GetPosition(), 105u);
  stream->PWrite(7, TextBuffer("xyz"));
  EXPECT_EQ(stream->GetPosition(), 105u);
  stream->Truncate(0);
  // A null buffer still yields an append, of size 0 at 105, since neither PWrite nor Truncate
  // moved the position.
  stream->Write(nullptr);
  EXPECT_EQ(stream->GetPosition(), 105u);
  stream->Close();
  // The stream has ended, so this and the next two calls throw before they reach the session and
  // add nothing to the log.
  EXPECT_EQ(ExpectThrown([&] { stream->Close(); }).GetCode(), kInvalidObjectErrorCode);
  EXPECT_EQ(ExpectThrown([&] { stream->Write(TextBuffer("late")); }).GetCode(),
            kInvalidObjectErrorCode);
  EXPECT_EQ(ExpectThrown([&] { stream->Truncate(1); }).GetCode(), kInvalidObjectErrorCode);
  // An unclosed stream closes its blob uncommitted.
  CreateClientBlobOutputStream(session, session->CreateBlob(root, BlockInfo{4, 0}));
  session->CloseItem(root, true);
  session->Close();
  // Items and blobs share one handle sequence: the root is 1, the written blob 2, the dropped one
  // 3. Mode 0 is a sequential write, 1 a positional one, 2 a truncation.
  EXPECT_EQ(bridge->Log(), (std::vector<std::string>{
                               "OpenStorageItem SqliteRanked 1",
                               "CreateBlob 2 1 tag 9",
                               "AppendBlob 2 mode 0 at 0 size 10",
                               "AppendBlob 2 mode 0 at 10 size 10",
                               "AppendBlob 2 mode 0 at 100 size 5",
                               "AppendBlob 2 mode 1 at 7 size 3",
                               "AppendBlob 2 mode 2 at 0 size 0",
                               "AppendBlob 2 mode 0 at 105 size 0",
                               "CloseBlob 2 commit",
                               "CreateBlob 3 1 tag 4",
                               "CloseBlob 3 drop",
                               "CloseItem 1 commit",
                           }));
}

TEST(ClientBlobOutputStream, AFailedWriteKeepsThePosition) {
  auto bridge = std::make_shared<RecordingBridge>();
  auto session = CreateBatchingClientWriteSession(bridge, 4, 1 << 20);
  const std::uint64_t root = session->OpenStorageItem(u"SqliteRanked", nullptr);
  auto stream = CreateClientBlobOutputStream(session, session->CreateBlob(root, BlockInfo{1, 0}));
  stream->Write(TextBuffer("abc"));
  session->Cancel();
  // The stream itself is still active, so the error comes from the session's AppendBlob, before
  // the 3 new bytes are added to the position.
  EXPECT_EQ(ExpectThrown([&] { stream->Write(TextBuffer("def")); }).GetCode(), kCanceledErrorCode);
  EXPECT_EQ(stream->GetPosition(), 3u);
}

}  // namespace
}  // namespace AppBackup
