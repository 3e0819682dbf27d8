/*
 * Blocks one thread in poll on up to three descriptors: an eventfd raised by the context's
 * callback, an inotify watch on the file's directory and a handle on the child process. The
 * constructor sets up the first two and WatchChild adds the third. Wait does not say what woke it,
 * so the caller looks at the file again each time.
 */
#include "agents/core/freeze/file_waker.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "agents/base/log.h"

namespace agent::core {
namespace {

std::uint32_t DirectoryEvents(FileArrival arrival) {
  switch (arrival) {
    case FileArrival::kUnwatched:
      return 0;
    case FileArrival::kMovedOrWritten:
      return IN_MOVED_TO | IN_CLOSE_WRITE;
    case FileArrival::kCreated:
      // Binding a socket creates its entry without a close after writing, so creation itself has
      // to wake the wait.
      return IN_CREATE | IN_MOVED_TO;
  }
  return 0;
}

}  // namespace

// An eventfd the context's callback writes to. Shared with the callback, which may still run
// after RemoveCallback (callbacks run outside the context's lock), so the descriptor closes only
// once neither needs it.
struct FileWaker::CancelSignal {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~CancelSignal() {
    if (fd >= 0) ::close(fd);
  }
  void Raise() const {
    const std::uint64_t one = 1;
    // Nothing reads the counter back, so once raised it stays readable and later waits return at
    // once.
    if (fd >= 0) (void)!::write(fd, &one, sizeof one);
  }
};

FileWaker::FileWaker(const base::ContextPtr& ctx, const std::string& file, FileArrival arrival)
    : ctx_(ctx), cancel_(std::make_shared<CancelSignal>()) {
  const std::size_t slash = file.rfind('/');
  // The slash stays in the directory part, so "/a.lock" gives "/" and "a.lock".
  const std::string dir = slash == std::string::npos ? "." : file.substr(0, slash + 1);
  name_ = slash == std::string::npos ? file : file.substr(slash + 1);
  if (const std::uint32_t events = DirectoryEvents(arrival); events != 0) {
    inotify_fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (inotify_fd_ >= 0 &&
        ::inotify_add_watch(inotify_fd_, dir.c_str(), events | IN_ONLYDIR) < 0) {
      base::LogDebug("Cannot watch {} for {}: {}", dir, name_, std::strerror(errno));
      ::close(inotify_fd_);
      inotify_fd_ = -1;
    }
  }
  // The callback holds the signal and not `this`, so a late run does not touch a destroyed waker.
  callback_ = ctx_->OnDone([signal = cancel_] { signal->Raise(); });
}

FileWaker::~FileWaker() {
  if (callback_ != 0) ctx_->RemoveCallback(callback_);
  if (inotify_fd_ >= 0) ::close(inotify_fd_);
}

void FileWaker::WatchChild(pid_t child) {
  auto handle = ProcessHandle::Open(child);
  if (handle.ok()) child_.emplace(std::move(*handle));
}

// Reads until the queue is empty, or poll would report the same events again. An unexpected read
// error counts as an arrival, so the caller looks for itself.
bool FileWaker::DrainEvents() {
  alignas(inotify_event) std::array<char, 4096> buf;
  bool named = false;
  while (true) {
    const ssize_t n = ::read(inotify_fd_, buf.data(), buf.size());
    if (n <= 0) return named || (n < 0 && errno != EAGAIN && errno != EINTR);
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buf.data() + at);
      if ((event->mask & IN_Q_OVERFLOW) != 0 || (event->len > 0 && name_ == event->name)) {
        named = true;
      }
      // Records vary in size: with a 16-byte header and a `len` of 32, the next one starts 48
      // bytes on.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

void FileWaker::Wait(std::chrono::milliseconds timeout) {
  // Fixed once, so that unrelated events cannot stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    fds[count++] = {cancel_->fd, POLLIN, 0};
    // Without a directory watch the child takes this slot, hence the second check of `inotify_fd_`
    // below.
    const nfds_t watch_at = count;
    if (inotify_fd_ >= 0) fds[count++] = {inotify_fd_, POLLIN, 0};
    if (child_) fds[count++] = {child_->fd(), POLLIN, 0};
    // Rounded up: 0.4 ms left polls for 1 ms instead of returning early.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    const int n = ::poll(fds.data(), count, static_cast<int>(left.count()));
    if (n == 0) return;
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      // Another entry of a shared directory such as /tmp changed: not ours, wait on.
      if (i == watch_at && inotify_fd_ >= 0 && !DrainEvents()) continue;
      return;
    }
  }
}

}  // namespace agent::core
