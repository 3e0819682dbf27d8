// The blob stream an item writer of a client session hands out: each write becomes one append of
// the session's blob (sequential `Write` at the stream position, `PWrite` at its offset, `Truncate`
// as a truncation); `Close` closes the blob committed, destroying the stream unclosed closes it
// uncommitted. The stream keeps no data: each buffer leaves with its call.
//
// Writes after the close raise 0x15d0015; session errors pass through, and a failed write leaves
// the position where it was. One thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/client/client_write_session.h"
#include "plugin/streams/random_access_output_stream.h"

namespace AppBackup {

std::unique_ptr<RandomAccessOutputStream> CreateClientBlobOutputStream(
    std::shared_ptr<ClientWriteSession> session, std::uint64_t blob);

}  // namespace AppBackup
