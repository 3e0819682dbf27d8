#pragma once
// HMAC-SHA-256 (RFC 2104, FIPS 180-4) for the host-side names of a database restore: names that
// only the holder of the key can compute. Kept here rather than taken from a crypto library so
// that the agents load nothing more at start. Stateless and thread-safe.

#include <array>
#include <cstdint>
#include <string_view>

namespace agent::dbserver::internal {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest Sha256(std::string_view data);

Sha256Digest HmacSha256(std::string_view key, std::string_view message);

}  // namespace agent::dbserver::internal
