/*
 * Runs blocking writes on a second thread while the test thread reads or closes, and checks when a
 * write returns and what each side sees after a close.
 */
#include "agents/base/memory_pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace agent::base {
namespace {

// An error ends the loop just as the end of the stream does, so the caller gets only the bytes
// read before it.
std::string ReadAll(MemoryPipe& pipe, std::size_t chunk) {
  std::string out;
  std::string buf(chunk, '\0');
  for (;;) {
    auto n = pipe.Read(buf);
    if (!n || *n == 0) return out;
    out.append(buf, 0, *n);
  }
}

TEST(MemoryPipe, WriteReturnsOnlyOnceReadersTookEveryByte) {
  MemoryPipe pipe;
  std::atomic<bool> written = false;
  std::thread writer([&] {
    auto n = pipe.Write("hello world");
    EXPECT_TRUE(n.ok());
    written = true;
    pipe.CloseWrite();
  });
  char buf[5];
  auto n = pipe.Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "hello");
  // Six bytes are still unread, so the write cannot have returned.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(written);
  // The six bytes arrive as reads of 4 and 2; the next read returns 0 once the writer has closed.
  EXPECT_EQ(ReadAll(pipe, 4), " world");
  writer.join();
  EXPECT_TRUE(written);
}

TEST(MemoryPipe, ClosedWriterEndsTheStreamOrPassesItsError) {
  MemoryPipe plain;
  plain.CloseWrite();
  char buf[4];
  auto n = plain.Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
  EXPECT_TRUE(Is(plain.Write("x").error(), kClosedPipe));

  MemoryPipe failed;
  const Error cause = NewError("gzip: invalid header");
  failed.CloseWrite(cause);
  EXPECT_TRUE(failed.Read(buf).error().SameAs(cause));
}

TEST(MemoryPipe, ClosedReaderFailsThePendingAndLaterWrites) {
  MemoryPipe pipe;
  // Starts as a success, so the check after the join passes only if the writer stored a failure.
  Result<std::size_t> first = std::size_t{0};
  std::thread writer([&] { first = pipe.Write("abcdef"); });
  char buf[2];
  // Returns only when the write is under way, so CloseRead meets it with four of its six bytes
  // unread.
  ASSERT_EQ(*pipe.Read(buf), 2u);
  pipe.CloseRead();
  writer.join();
  EXPECT_TRUE(Is(first.error(), kClosedPipe));
  EXPECT_TRUE(Is(pipe.Write("more").error(), kClosedPipe));
  EXPECT_TRUE(Is(pipe.Read(buf).error(), kClosedPipe));
}

}  // namespace
}  // namespace agent::base
