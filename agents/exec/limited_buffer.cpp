/*
 * Counts the whole of each write first, then appends only the part that still fits under the
 * limit.
 */
#include "agents/exec/limited_buffer.h"

#include <algorithm>

namespace agent::exec {

base::Result<std::size_t> LimitedBuffer::Write(std::string_view data) {
  received_ += data.size();
  const std::size_t room = kLimitedBufferMaxBytes - std::min(kLimitedBufferMaxBytes, data_.size());
  data_.append(data.substr(0, std::min(room, data.size())));
  return data.size();
}

}  // namespace agent::exec
