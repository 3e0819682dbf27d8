#include "agents/ovra/held_events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace agent::ovra {
namespace {

using ::testing::ElementsAre;

// Keeps each line as "<action> <label> <code> <message>".
class RecordingLogger final : public EventLogger {
 public:
  base::Error Close() override { return {}; }
  Module GetModuleVersion() const override { return {}; }
  std::string GetVendorVersion() const override { return {}; }
  base::Error WriteEvent(const Event& event) override {
    std::string line = event.Action + " " + event.Label;
    if (event.ErrorCode != 0) line += " " + std::to_string(event.ErrorCode);
    if (!event.ErrorMessage.empty()) line += " " + event.ErrorMessage;
    lines.push_back(line);
    return {};
  }
  std::vector<std::string> lines;
};

// A step that fails ends at once; those that succeed end with what Finish is given, in their
// order, and only once.
TEST(HeldEvents, EachEndsWithTheOutcomeOfWhatCompletesIt) {
  RecordingLogger logger;
  {
    HeldEvents held(logger);
    EXPECT_FALSE(held.Run("restore", "first", 7, [] { return base::Error(); }));
    EXPECT_EQ(held.Run("restore", "broken", 8, [] { return base::NewError("no room"); }).Message(),
              "no room");
    EXPECT_FALSE(held.Run("restore", "second", 9, [] { return base::Error(); }));
    EXPECT_THAT(logger.lines, ElementsAre("first started", "broken started",
                                          "broken failed 8 no room", "second started"));
    held.Finish(base::NewError("phase two failed: access denied"));
    held.Finish(base::Error());
  }
  EXPECT_THAT(logger.lines,
              ElementsAre("first started", "broken started", "broken failed 8 no room",
                          "second started", "first failed 7 phase two failed: access denied",
                          "second failed 9 phase two failed: access denied"));

  RecordingLogger done;
  {
    HeldEvents held(done);
    EXPECT_FALSE(held.Run("restore", "first", 7, [] { return base::Error(); }));
    held.Finish(base::Error());
  }
  EXPECT_THAT(done.lines, ElementsAre("first started", "first completed"));
}

// A run that stops before the step that completes them ends them failed, saying so.
TEST(HeldEvents, UnfinishedOnesEndFailedWhenDropped) {
  RecordingLogger logger;
  {
    HeldEvents held(logger);
    EXPECT_FALSE(held.Run("restore", "first", 7, [] { return base::Error(); }));
  }
  EXPECT_THAT(logger.lines,
              ElementsAre("first started", "first failed 7 " + kStoppedBeforeFinish.Message()));
}

}  // namespace
}  // namespace agent::ovra
