/*
 * Streams one file into another through a 64 KiB stack buffer until a read returns zero bytes,
 * meaning the end.
 */
#include "agents/base/copy_contents.h"

#include <array>
#include <cstddef>
#include <span>

namespace agent::base {

Error CopyContents(File& from, File& to) {
  std::array<std::byte, 64 * 1024> buf;
  for (;;) {
    auto n = from.Read(buf);
    if (!n) return n.error();
    if (*n == 0) return {};
    if (Error err = to.Write(std::span(buf).first(*n))) return err;
  }
}

}  // namespace agent::base
