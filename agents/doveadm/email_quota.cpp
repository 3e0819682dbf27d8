/*
 * Asks doveadm for a mailbox's quota and reduces the answer to one number. EmailQuota runs the
 * tool and, on success, passes its standard output to StorageLimitFromReply, which hands the limit
 * texts to ParseQuotaLimit. Exit statuses that count as harmless give 0, the same value as "no
 * limit", so a caller can tell them apart only by the log.
 */
#include "agents/doveadm/email_quota.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "agents/base/json_decode.h"
#include "agents/base/log.h"
#include "agents/base/strconv.h"
#include "agents/base/text_format.h"
#include "agents/exec/backend.h"
#include "agents/exec/run.h"

namespace agent::doveadm {

using base::Error;
using base::Result;

namespace {

constexpr int kExitNoUser = 67;
constexpr int kExitNoQuota = 68;
constexpr int kExitTempFail = 75;
// Counts runs, not retries: 3 runs mean at most two pauses, 200 ms of sleep in all.
constexpr int kQuotaAttempts = 3;
constexpr auto kTempFailPause = std::chrono::milliseconds(100);

}  // namespace

Result<std::int64_t> ParseQuotaLimit(std::string_view text) {
  // Must come before the parse, which would reject both texts. A number with a sign, such as
  // "-12", still goes on to ParseInt.
  if (text.empty() || text == "-") return std::int64_t{0};
  auto value = base::ParseInt(text, 10, 64);
  if (!value) {
    return base::WrapWithText(value.error(),
                              fmt::format("limit: invalid numeric string {}: {}", base::Quote(text),
                                          value.error().Message()));
  }
  return value;
}

Result<std::int64_t> StorageLimitFromReply(std::string_view reply) {
  const auto doc = nlohmann::json::parse(reply, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return base::NewError("doveadm quota reply is not valid JSON");
  if (!doc.is_array()) return base::NewError("doveadm quota reply is not a JSON array");
  // Every element is decoded, as a whole-reply decoder would, before one is picked.
  std::optional<std::int64_t> storage;
  // A malformed limit in a MESSAGE element therefore fails the call even if the STORAGE limit has
  // already been found.
  for (const auto& item : doc) {
    if (!item.is_object()) return base::NewError("doveadm quota reply element is not an object");
    std::string type;
    // A missing or null type leaves the string empty, so the element is checked but never picked.
    if (const auto* t = base::FindJsonMember(item, "type"); t != nullptr && !t->is_null()) {
      if (!t->is_string()) return base::NewError("doveadm quota reply: type is not a string");
      type = t->get<std::string>();
    }
    std::int64_t limit = 0;
    // A missing limit counts as 0, while a null one is an error because it is not a string.
    if (const auto* l = base::FindJsonMember(item, "limit"); l != nullptr) {
      if (!l->is_string()) return base::NewError("limit: JSON value is not a string");
      auto parsed = ParseQuotaLimit(l->get<std::string>());
      if (!parsed) return parsed.error();
      limit = *parsed;
    }
    // The optional keeps "found with limit 0" apart from "not found", and lets the first STORAGE
    // element win.
    if (type == "STORAGE" && !storage) storage = limit;
  }
  if (!storage) return base::NewError("quota not found");
  return *storage;
}

Result<std::int64_t> EmailQuota(const std::string& address) {
  for (int attempt = 1;; ++attempt) {
    // The command and both buffers are new in each pass, so output of a failed run cannot mix with
    // the next reply.
    auto cmd = exec::Command("doveadm", {"-f", "json", "quota", "get", "-u", address});
    exec::LimitedBuffer out;
    exec::LimitedBuffer err_out;
    cmd->stdout_to = &out;
    cmd->stderr_to = &err_out;
    const Error err = cmd->Run();
    if (!err) {
      // Fewer bytes kept than received means the JSON was cut off; checking here reports the size
      // instead of a parse error.
      if (out.Len() < out.Received()) {
        base::LogError(
            "doveadm quota output for {} exceeded {} bytes (saw {}); parse would fail on "
            "truncated JSON",
            address, out.Len(), out.Received());
        return base::NewError(fmt::format("doveadm quota output exceeded {} bytes (saw {})",
                                          out.Len(), out.Received()));
      }
      return StorageLimitFromReply(out.Bytes());
    }
    const auto* exit = base::As<exec::ExitError>(err);
    // A failure that carries no exit status becomes -1, which matches none of the tolerated
    // statuses and is returned at the end.
    const int status = exit != nullptr ? exit->exit_code : -1;
    if (status == kExitNoUser) {
      base::LogWarn("User no longer exists for email {}, skipping the error", address);
      return std::int64_t{0};
    }
    if (status == kExitNoQuota) {
      base::LogWarn("Quota not enabled for email {}, skipping the error", address);
      return std::int64_t{0};
    }
    if (status == kExitTempFail) {
      // Runs 1 and 2 pause and go round again; run 3 falls through to the warning.
      if (attempt < kQuotaAttempts) {
        std::this_thread::sleep_for(kTempFailPause);
        continue;
      }
      base::LogWarn(
          "Multiple attempts to get quota for {} failed due to temporary failure, skipping the "
          "error",
          address);
      return std::int64_t{0};
    }
    exec::LogCommandOutput(err_out, base::LogLevel::kWarning, "doveadm quota get stderr: ");
    return err;
  }
}

}  // namespace agent::doveadm
