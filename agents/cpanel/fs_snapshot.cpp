/*
 * Writes the metadata archive and lists account homes into it. CollectFSSnapshot opens the archive
 * with the metadata document, then CollectAccountTrees starts workers that claim accounts through
 * an atomic index, run ProcessAccount and push the results to a ResultQueue. The calling thread
 * takes them off and hands them to the archive, so workers do not touch the writer. Workers and
 * collector share one context: the deadline or the first real failure ends it, and both sides see
 * that end.
 */
#include "agents/cpanel/fs_snapshot.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "agents/base/log.h"
#include "agents/core/metadata/metadata_archive.h"
#include "agents/cpanel/fs_tree.h"

namespace agent::cpanel {

using base::Error;

namespace {

// Results travel from the workers to the collecting thread. It has room for every result, so a
// worker never blocks when it delivers.
class ResultQueue {
 public:
  void Push(AccountFS result) {
    {
      std::lock_guard lock(mu_);
      results_.push_back(std::move(result));
    }
    cv_.notify_all();
  }

  // The context ends without holding mu_, so without this brief lock the notice could fall between
  // the waiter's check and its sleep and be lost.
  void Wake() {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  }

  // Waits for a result or the end of `ctx`; a result waiting is taken first.
  std::optional<AccountFS> Next(const base::ContextPtr& ctx) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !results_.empty() || ctx->Done(); });
    if (results_.empty()) return std::nullopt;
    AccountFS r = std::move(results_.front());
    results_.pop_front();
    return r;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<AccountFS> results_;
};

// The text is built before the errors are moved into the payload, which keeps them available to
// Is().
Error JoinCollected(std::size_t started, std::vector<Error> errors) {
  std::string text = fmt::format(
      "{} file system collection tasks started, {} errors occurred:", started, errors.size());
  for (const Error& e : errors) text += "\n\t* " + e.Message();
  text += "\n\n";
  return base::WithPayloadAny(std::move(text), {}, std::move(errors));
}

}  // namespace

AccountFS ProcessAccount(const base::ContextPtr& ctx, base::FileSystem& fs, const Account& account,
                         int level_limit) {
  AccountFS result;
  result.Name = account.Name;
  auto root = Traverse(ctx, fs, account.HomeDir, level_limit);
  if (!root) {
    result.Err = base::Wrap(root.error(), "traversing failed");
    return result;
  }
  result.Data = MarshalJSON(*root);
  return result;
}

Error CollectAccountTrees(const base::ContextPtr& parent, base::FileSystem& fs, const Meta& meta,
                          int level_limit, const AddMemberFunc& add_member, std::size_t workers) {
  auto [ctx, cancel] = base::WithCancel(parent);
  std::vector<const Account*> accounts;
  accounts.reserve(meta.Accounts.size());
  for (const auto& [id, account] : meta.Accounts) accounts.push_back(&account);
  const std::size_t n = accounts.size();

  ResultQueue queue;
  const auto wake = ctx->OnDone([&queue] { queue.Wake(); });
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  // Three accounts with eight workers give three threads; a workers value of 0 still gives one,
  // and no accounts give none.
  const std::size_t pool_size = std::min(n, std::max<std::size_t>(workers, 1));
  pool.reserve(pool_size);
  for (std::size_t i = 0; i < pool_size; ++i) {
    pool.emplace_back([&, ctx = ctx] {
      // next++ hands out an index once across all threads; a worker leaves at its first index of n
      // or more.
      for (std::size_t k = next++; k < n; k = next++) {
        // An account not started before the end only reports that end.
        if (auto err = ctx->Err()) {
          queue.Push({"", accounts[k]->Name,
                      base::Wrap(base::Wrap(err, "stop traversing"), "traversing failed")});
          continue;
        }
        queue.Push(ProcessAccount(ctx, fs, *accounts[k], level_limit));
      }
    });
  }

  std::vector<Error> errors;
  // Takes n turns whatever happens: a result uses one, and so does an error entry once the context
  // has ended with the queue empty. Results that arrive after the last turn stay in the queue
  // unread.
  for (std::size_t turn = 0; turn < n; ++turn) {
    std::optional<AccountFS> result = queue.Next(ctx);
    if (!result) {
      errors.push_back(base::Wrap(ctx->Err(), "stop File System collection"));
      continue;
    }
    if (result->Err && !base::Is(result->Err, base::kNotExist)) {
      errors.push_back(result->Err);
      // Good results already delivered are still added on later turns; accounts not yet started
      // only report the end.
      cancel();
      continue;
    }
    if (auto err = add_member(result->Name, result->Data)) {
      errors.push_back(base::Wrap(err, "failed to write file data to the archive"));
      cancel();
    }
  }

  // The threads and the wake callback hold references to locals, so both must be gone before the
  // function returns.
  for (std::thread& t : pool) t.join();
  ctx->RemoveCallback(wake);
  cancel();
  if (errors.empty()) return {};
  return JoinCollected(n, std::move(errors));
}

Error CollectFSSnapshot(base::FileSystem& fs, const FreezeConfig& config, const Meta& meta) {
  // One deadline for writing the archive and listing every account, fixed before either.
  // Bounded so that a huge configured value cannot overflow the clock.
  constexpr std::int64_t kMaxTimeoutSec = std::int64_t{100} * 365 * 24 * 3600;
  // Named, not a structured binding: clang 14 cannot capture one.
  const auto deadline = base::WithTimeout(
      base::Context::Background(),
      std::chrono::seconds(std::min(config.FSCollectionTimeoutSec, kMaxTimeoutSec)));
  const base::ContextPtr& ctx = deadline.first;
  const auto& cancel = deadline.second;
  auto writer = core::OpenAndWriteMetadata(
      fs, config.MetaOutputFile, [&]() -> base::Result<std::string> { return MarshalMeta(meta); });
  if (!writer) {
    cancel();
    return writer.error();
  }

  Error err;
  if (config.FSInfoInMeta > 0) {
    // A configured depth above 2147483647 is held at that value, since plain narrowing could turn
    // it into zero or a negative number.
    const int level = static_cast<int>(std::min<std::int64_t>(config.FSInfoInMeta, INT32_MAX));
    auto step = [&] {
      return CollectAccountTrees(ctx, fs, meta, level,
                                 [&](const std::string& name, std::string_view data) {
                                   return (*writer)->AddFile(name, data);
                                 });
    };
    err = config.Events
              ? config.Events->Wrap("backup", "backup_metadata_fs", kMetadataFsEventCode, step)
              : step();
  }
  cancel();
  // Runs after a failed listing too; the listing error then stays the one returned and the close
  // error is only logged.
  if (Error close_err = (*writer)->Close()) {
    base::LogWarn("Meta archive closing failed: {}", close_err.Message());
    if (!err) err = base::Wrap(close_err, "Meta archive closing failed");
  }
  return err;
}

}  // namespace agent::cpanel
