#include "agents/core/freeze/freeze_parent_link.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace agent::core {

const base::Error kFreezeParentGone =
    base::NewError("the freeze parent went away before confirming the hold");

std::shared_ptr<FreezeParentLink> FreezeParentLink::Watch(const base::ContextPtr& parent, int fd) {
  auto [ctx, cancel] = base::WithCancelCause(parent);
  auto link = std::make_shared<FreezeParentLink>(ctx, cancel);
  // Detached: it blocks in read until the parent's end closes, which may be after the child's
  // work is over; the process's exit ends it then.
  std::thread([link, fd] { link->Read(fd); }).detach();
  return link;
}

std::shared_ptr<FreezeParentLink> FreezeParentLink::FromStdin(const base::ContextPtr& parent) {
  struct stat st {};
  if (::fstat(STDIN_FILENO, &st) != 0 || !S_ISFIFO(st.st_mode)) return nullptr;
  return Watch(parent, STDIN_FILENO);
}

void FreezeParentLink::Read(int fd) {
  char byte = 0;
  ssize_t n;
  do {
    n = ::read(fd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n == 1 && byte == kHoldConfirmedByte) {
    confirmed_ = true;
    return;
  }
  cancel_(kFreezeParentGone);
}

}  // namespace agent::core
