/*
 * Keeps one atomic counter behind the interface and hands out its next value on each call.
 */
#include "plugin/protocol/handle_generator.h"

#include <atomic>

namespace AppBackup {
namespace {

class AtomicIncrementingHandleGenerator final : public HandleGenerator {
 public:
  explicit AtomicIncrementingHandleGenerator(std::uint64_t start) : last_(start) {}

  // `fetch_add` returns the value before the addition, hence the second + 1: from 0 it stores 1
  // and returns 1.
  std::uint64_t Generate() override { return last_.fetch_add(1, std::memory_order_relaxed) + 1; }

 private:
  std::atomic<std::uint64_t> last_;
};

}  // namespace

std::unique_ptr<HandleGenerator> CreateHandleGenerator(std::uint64_t start) {
  return std::make_unique<AtomicIncrementingHandleGenerator>(start);
}

}  // namespace AppBackup
