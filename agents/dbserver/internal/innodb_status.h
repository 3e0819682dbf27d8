#pragma once
// SHOW ENGINE INNODB STATUS read and cut into its sections: a heading between two lines of dashes,
// the section's lines up to the next line of dashes. Sessions' statements are quoted verbatim in
// some sections, so a caller chooses which of the sections under one heading is the server's.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/base/result.h"
#include "agents/core/db/sql.h"

namespace agent::dbserver::internal {

// The status text, on the caller's connection.
base::Result<std::string> ReadInnodbStatus(core::SqlConn& conn);

// The lines of each section under `heading`, in order, without line ends and trailing blanks.
std::vector<std::vector<std::string_view>> InnodbStatusSections(std::string_view status,
                                                                 std::string_view heading);

// The number that ends the first line starting with `label`, with only blanks between them.
std::optional<std::uint64_t> NumberAfter(const std::vector<std::string_view>& lines,
                                         std::string_view label);

// Calls `reached` until it says so (true), fails, or `limit` has passed since the first call
// (false), sleeping `first` after the first call and twice as long after each next, up to 100 ms:
// what the server is asked for mostly comes within milliseconds, and a long wait polls little.
base::Result<bool> PollUntil(std::chrono::milliseconds limit, std::chrono::milliseconds first,
                             const std::function<base::Result<bool>()>& reached);

}  // namespace agent::dbserver::internal
