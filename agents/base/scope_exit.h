#pragma once
// ScopeExit runs a clean-up when its scope ends, on every path out. Run does it earlier (and
// only once), for a clean-up whose moment matters, such as closing before a wait; Release drops
// it, for a step that succeeded and now owns what it would have cleaned up. Not thread-safe.
//
//   base::ScopeExit close_pipe([&] { ::close(fd); });
//   if (Error err = Step()) return err;  // closed here
//   close_pipe.Run();                    // or here, before the wait
//   return Wait();

#include <utility>

namespace agent::base {

template <typename Fn>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(Fn fn) : fn_(std::move(fn)) {}
  ~ScopeExit() { Run(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

  void Run() {
    if (!armed_) return;
    armed_ = false;
    fn_();
  }
  void Release() { armed_ = false; }

 private:
  Fn fn_;
  bool armed_ = true;
};

}  // namespace agent::base
