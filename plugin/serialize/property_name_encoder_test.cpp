/*
 * Exercises the name and id dictionary through its public calls, with Recorder standing in for a
 * storage writer that notes each pair it hears and can be told to fail. The single-threaded tests
 * cover dense ids, gaps, refused pairs, the upper id limit, replay order, unregistering and
 * failing callbacks. The last test runs encoding and registration in parallel and then checks that
 * all threads saw the same ids and that no recorder missed a pair.
 */
#include "plugin/serialize/property_name_encoder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "plugin/foundation/errors/error.h"
#include "plugin/serialize/internal/flat_testing.h"

namespace AppBackup {
namespace {

using flat_testing::Outcome;

// Records what it is told; fails with `failure` when it is set.
class Recorder : public PropertyNameEncodingCallback {
 public:
  // Records the pair before it may throw, so Told also shows the pairs whose callback failed.
  void OnPropertyRegistered(const std::string& name, std::uint16_t id) override {
    {
      // The concurrent test calls one recorder from several threads at once.
      std::lock_guard guard(mutex_);
      told_.emplace_back(name, id);
    }
    if (failure_ != 0) throw InitError(Common::LineTag{1, "f", "g", 1}, failure_);
  }
  std::vector<std::pair<std::string, std::uint16_t>> Told() {
    std::lock_guard guard(mutex_);
    return told_;
  }
  void FailWith(std::uint32_t code) { failure_ = code; }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::uint16_t>> told_;
  std::atomic<std::uint32_t> failure_{0};
};

using Pairs = std::vector<std::pair<std::string, std::uint16_t>>;

TEST(PropertyNameEncoder, EncodeGivesDenseIdsAndTellsOnlyNewPairs) {
  auto encoder = CreatePropertyNameEncoder();
  auto recorder = std::make_shared<Recorder>();
  // The registration has to be kept in a variable; a discarded one would be destroyed at once and
  // the recorder would hear nothing further.
  auto registration = encoder->RegisterCallback(recorder);
  EXPECT_EQ(encoder->Encode("a"), 0);
  EXPECT_EQ(encoder->Encode("b"), 1);
  EXPECT_EQ(encoder->Encode("a"), 0);
  EXPECT_EQ(recorder->Told(), (Pairs{{"a", 0}, {"b", 1}}));
  EXPECT_EQ(encoder->GetPropertyName(1), "b");
}

TEST(PropertyNameEncoder, RegisterLeavesGapsAndChecksPairs) {
  auto encoder = CreatePropertyNameEncoder();
  auto recorder = std::make_shared<Recorder>();
  auto registration = encoder->RegisterCallback(recorder);
  encoder->Register("a", 5);
  encoder->Register("a", 5);
  EXPECT_EQ(recorder->Told(), (Pairs{{"a", 5}}));
  auto outcome = [&](auto run) {
    return Outcome([&] {
      run();
      return std::string("ok");
    });
  };
  // Id 3 is a gap inside the six slots and id 6 lies just past them; both count as missing.
  EXPECT_EQ(outcome([&] { encoder->GetPropertyName(3); }), "err:15D000B");
  EXPECT_EQ(outcome([&] { encoder->GetPropertyName(6); }), "err:15D000B");
  EXPECT_EQ(outcome([&] { encoder->Register("a", 6); }), "err:15D001F");
  EXPECT_EQ(outcome([&] { encoder->Register("b", 5); }), "err:15D000B");
  EXPECT_EQ(outcome([&] { encoder->Encode(""); }), "err:15D001F");
  EXPECT_EQ(outcome([&] { encoder->Register("", 1); }), "err:15D001F");
  // The refused calls left the vector at six slots, so the next id is 6 and the gaps below 5 stay
  // unused.
  EXPECT_EQ(encoder->Encode("c"), 6);
}

TEST(PropertyNameEncoder, AllIdsTakenRaisesAndChangesNothing) {
  auto encoder = CreatePropertyNameEncoder();
  // Makes the vector 65536 long in one step, so the next new name would need id 65536, which 16
  // bits cannot hold.
  encoder->Register("last", 65535);
  try {
    encoder->Encode("new");
    FAIL() << "nothing thrown";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetText(),
              u"Value 65536 is out of range. Source type size: 4; Target type size: 2.");
  }
  EXPECT_EQ(encoder->GetPropertyName(65535), "last");
  // A known name is found before the narrowing is reached, so a full dictionary still answers for
  // it.
  EXPECT_EQ(Outcome([&] { return std::to_string(encoder->Encode("last")); }), "65535");
}

TEST(PropertyNameEncoder, RegisterCallbackReplaysInNameOrder) {
  auto encoder = CreatePropertyNameEncoder();
  // Here "b" gets 0 and "a" gets 1, so a replay by name and a replay by id would differ.
  encoder->Encode("b");
  encoder->Encode("a");
  auto recorder = std::make_shared<Recorder>();
  auto registration = encoder->RegisterCallback(recorder);
  EXPECT_EQ(recorder->Told(), (Pairs{{"a", 1}, {"b", 0}}));
  // An empty weak pointer acts like an expired callback: registering it succeeds, and the later
  // Encode has to pass over it.
  std::weak_ptr<PropertyNameEncodingCallback> expired;
  auto inert = encoder->RegisterCallback(expired);
  encoder->Encode("c");
}

TEST(PropertyNameEncoder, DestroyedRegistrationHearsNothing) {
  auto encoder = CreatePropertyNameEncoder();
  auto recorder = std::make_shared<Recorder>();
  {
    auto registration = encoder->RegisterCallback(recorder);
    encoder->Encode("a");
  }
  encoder->Encode("b");
  EXPECT_EQ(recorder->Told(), (Pairs{{"a", 0}}));
  // A registration that outlives its encoder does nothing when it goes.
  auto registration = encoder->RegisterCallback(recorder);
  // Locals are destroyed in reverse order, which would end the registration first; the reset makes
  // the encoder go before it.
  encoder.reset();
}

TEST(PropertyNameEncoder, FailingCallbackReachesTheCallerAfterEveryoneIsTold) {
  auto encoder = CreatePropertyNameEncoder();
  auto failing = std::make_shared<Recorder>();
  auto healthy = std::make_shared<Recorder>();
  auto first = encoder->RegisterCallback(failing);
  auto second = encoder->RegisterCallback(healthy);
  // Set only after registration, so the failures come from Notify and not from a replay.
  failing->FailWith(0x40004);
  EXPECT_EQ(Outcome([&] { return std::to_string(encoder->Encode("a")); }), "err:40004");
  EXPECT_EQ(healthy->Told(), (Pairs{{"a", 0}}));
  // A known name returns before Notify, so the failing callback is not called and nothing is
  // raised.
  EXPECT_EQ(encoder->Encode("a"), 0);  // the pair stays
  EXPECT_EQ(Outcome([&] {
              encoder->Register("b", 3);
              return std::string("ok");
            }),
            "err:40004");
  EXPECT_EQ(healthy->Told(), (Pairs{{"a", 0}, {"b", 3}}));
  auto late = std::make_shared<Recorder>();
  late->FailWith(0x40003);
  EXPECT_EQ(Outcome([&] {
              auto registration = encoder->RegisterCallback(late);
              return std::string("ok");
            }),
            "err:40003");
  // Both pairs arrive although the first call already failed, which shows that the replay goes on
  // after an error.
  EXPECT_EQ(late->Told(), (Pairs{{"a", 0}, {"b", 3}}));
}

TEST(PropertyNameEncoder, ConcurrentEncodeAndRegisterCallbackMissNothing) {
  constexpr int kThreads = 8;
  constexpr int kNames = 300;
  auto encoder = CreatePropertyNameEncoder();
  auto early = std::make_shared<Recorder>();
  auto early_registration = encoder->RegisterCallback(early);
  std::vector<std::shared_ptr<Recorder>> late(kThreads);
  std::vector<PropertyNameEncoder::Registration> late_registrations(kThreads);
  std::vector<std::vector<std::uint16_t>> ids(kThreads, std::vector<std::uint16_t>(kNames));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < kNames; ++n) {
        // Each thread registers its own recorder halfway through, so that replays overlap with
        // pairs other threads are entering. Each writes only its own element of the vectors.
        if (n == kNames / 2) {
          late[t] = std::make_shared<Recorder>();
          late_registrations[t] = encoder->RegisterCallback(late[t]);
        }
        // Every thread meets all names, each thread from its own starting point.
        const int name = (n * 7 + t * 37) % kNames;
        // 7 shares no factor with 300, so n * 7 meets each name once, and t * 37 shifts the start:
        // thread 1 begins with 37, 44, 51.
        ids[t][name] = encoder->Encode("p" + std::to_string(name));
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::map<std::string, std::uint16_t> truth;
  std::set<std::uint16_t> used;
  for (int name = 0; name < kNames; ++name) {
    const std::uint16_t id = ids[0][name];
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(ids[t][name], id);
    truth["p" + std::to_string(name)] = id;
    used.insert(id);
  }
  // 300 different ids with 299 as the highest leave no gap.
  EXPECT_EQ(used.size(), std::size_t{kNames});
  EXPECT_EQ(*used.rbegin(), kNames - 1);  // dense from 0

  std::vector<std::shared_ptr<Recorder>> everyone = late;
  everyone.push_back(early);
  for (const auto& recorder : everyone) {
    std::map<std::pair<std::string, std::uint16_t>, int> heard;
    for (const auto& pair : recorder->Told()) ++heard[pair];
    EXPECT_EQ(heard.size(), truth.size());
    for (const auto& [pair, times] : heard) {
      EXPECT_EQ(truth.at(pair.first), pair.second);
      // Twice is allowed: a pair entered just before the registration is in the replay, and its
      // Notify may take the callback list just after it.
      EXPECT_LE(times, 2);
    }
  }
}

}  // namespace
}  // namespace AppBackup
