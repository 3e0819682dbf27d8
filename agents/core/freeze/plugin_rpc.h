#pragma once
// Client of the panel extension's service on a unix socket: asks how many of the backup
// product's database-related operations are in progress. Each message is one frame: a 4-byte
// little-endian body length, then a JSON-RPC 2.0 body. One call, one connection, one deadline
// for every read and write; nothing is shared between calls (thread-safe).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "agents/base/error.h"
#include "agents/base/result.h"

namespace agent::core {

// Replies longer than this are refused unread: the reply is one small JSON object.
inline constexpr std::uint32_t kMaxRpcReplyBytes = 1 << 20;

// The request, serialised with its keys in the order the service expects.
std::string OperationsCountRequest();

// Connects (giving up after `timeout`), checks that the peer runs as root or as the agent's
// user, sends the request and decodes the one reply frame, all
// before the same deadline. Fails on a connection or frame error, a malformed reply, an error
// object ("plugin rpc error <code>: <message>") or a reply without a result.
base::Result<std::int64_t> PluginOperationsInProgress(const std::string& socket_path,
                                                      std::chrono::milliseconds timeout);

// Writes one frame with a single write call, waiting at most until `deadline`.
base::Error WriteRpcFrame(int fd, std::string_view body,
                          std::chrono::steady_clock::time_point deadline);
// Reads exactly one frame; a short read, an end of stream or a length above kMaxRpcReplyBytes
// fails.
base::Result<std::string> ReadRpcFrame(int fd, std::chrono::steady_clock::time_point deadline);

}  // namespace agent::core
