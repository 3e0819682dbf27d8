/*
 * Checks which trace records reach a sink in the module's registry, which reach the host's tracer,
 * and with what content. The host side is read through `skrivo::TakeTraceRecords`, which hands
 * over the gathered records and leaves none behind, so a call sees just what was traced since the
 * last one. Sinks live on a test's stack and are unregistered before it ends. The threshold and
 * the tracer switch outlast a test, so the fixture puts both back afterwards.
 */
#include "plugin/foundation/errors/trace.h"

#include <gtest/gtest.h>

#include "platform/skrivo/skrivo.h"
#include "plugin/foundation/errors/error.h"

namespace {

// A sink that records what it receives.
class RecordingSink : public Common::TraceLogic {
 public:
  explicit RecordingSink(bool wants_all) : wants_all_(wants_all) {}
  // Counts calls of the form without a line tag; the threshold test expects 0, as the module's
  // trace functions call the tagged form.
  void Trace(int32_t, uint16_t, uint16_t, const char16_t*) override { ++untagged; }
  void Trace(const void*, int32_t level, uint16_t, uint16_t, const char16_t*) override {
    levels.push_back(level);
  }
  void TraceExtended(int32_t, uint16_t, uint16_t, const char16_t*, uint32_t, uint32_t) override {}
  void TraceExtended(const void*, int32_t, uint16_t, uint16_t, const char16_t*, uint32_t,
                     uint32_t) override {}
  void TraceError(int32_t, const Common::Error&) override {}
  void TraceError(const void*, int32_t level, const Common::Error&) override {
    error_levels.push_back(level);
  }
  bool WantsAllRecords() override { return wants_all_; }

  std::vector<int32_t> levels;
  std::vector<int32_t> error_levels;
  int untagged = 0;

 private:
  bool wants_all_;
};

class TraceTest : public ::testing::Test {
 protected:
  // Records left from before the test would upset the exact counts checked below.
  void SetUp() override { skrivo::TakeTraceRecords(); }
  void TearDown() override {
    SetTraceLevel(kInitialTraceLevel);
    skrivo::SetTracerAvailable(true);
  }
};

// Level 1 lies below the initial threshold of 2, yet the record arrives because the binding wants
// all records.
TEST_F(TraceTest, BindingForwardsEveryLevelToTheHost) {
  EXPECT_EQ(GetTraceLevel(), 2);
  TraceText(1, 0x15d, 7, u"verbose detail");
  const auto records = skrivo::TakeTraceRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, skrivo::TraceKind::kText);
  EXPECT_EQ(records[0].level, 1);
  EXPECT_EQ(records[0].facility, 0x15du);
  EXPECT_EQ(records[0].number, 7u);
  EXPECT_EQ(records[0].text, u"verbose detail");
  EXPECT_EQ(records[0].line_tag, nullptr);
}

// With the threshold at 2, "a" is dropped and "b" passes; once it is lowered to 1, "c" and the
// error pass too. "after" is traced when the sink is already gone, which leaves {2, 1} and {1}.
TEST_F(TraceTest, ThresholdFiltersSinksThatDoNotWantAll) {
  RecordingSink sink(false);
  RegisterTraceLogic(&sink);
  TraceText(1, 0, 0, u"a");
  TraceText(2, 0, 0, u"b");
  SetTraceLevel(1);
  TraceText(1, 0, 0, u"c");
  TraceError(1, InitError(Common::LineTag{}, 5));
  UnregisterTraceLogic(&sink);
  TraceText(5, 0, 0, u"after");
  EXPECT_EQ(sink.levels, (std::vector<int32_t>{2, 1}));
  EXPECT_EQ(sink.error_levels, (std::vector<int32_t>{1}));
  EXPECT_EQ(sink.untagged, 0);
}

TEST_F(TraceTest, RegisteringTwiceDeliversOnce) {
  RecordingSink sink(true);
  RegisterTraceLogic(&sink);
  RegisterTraceLogic(&sink);
  TraceText(3, 0, 0, u"x");
  UnregisterTraceLogic(&sink);
  EXPECT_EQ(sink.levels, (std::vector<int32_t>{3}));
}

TEST_F(TraceTest, ErrorRecordsCarryTheChain) {
  Common::Error error = InitErrorWithMessage(Common::LineTag{}, 0x15d0001, u"outer");
  SetErrorCause(error, InitErrorWithMessage(Common::LineTag{}, 0x15d0002, u"inner"));
  TraceError(4, error);
  const auto records = skrivo::TakeTraceRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, skrivo::TraceKind::kError);
  EXPECT_EQ(records[0].level, 4);
  // The outer error comes first and its cause follows, in the codes as in the texts.
  EXPECT_EQ(records[0].codes, (std::vector<uint32_t>{0x15d0001, 0x15d0002}));
  EXPECT_EQ(records[0].texts, (std::vector<std::u16string>{u"outer", u"inner"}));
}

TEST_F(TraceTest, UntaggedBindFormsCallTheTaggedOverride) {
  // Overriding one `Trace` hides its overloads, so the `using` line is needed for the
  // four-argument call below to compile.
  struct TaggedOnly : Logging::Bind {
    using Logging::Bind::Trace;
    void Trace(const void* line_tag, int32_t level, uint16_t, uint16_t, const char16_t*) override {
      seen_tag = line_tag;
      seen_level = level;
    }
    // Starts as a non-null address, so finding null later proves that the override ran.
    const void* seen_tag = &seen_level;
    int32_t seen_level = 0;
  } bind;
  bind.Trace(3, 0, 0, u"x");
  EXPECT_EQ(bind.seen_tag, nullptr);
  EXPECT_EQ(bind.seen_level, 3);
}

TEST_F(TraceTest, TracerSwitchedOffDropsRecordsQuietly) {
  skrivo::SetTracerAvailable(false);
  TraceText(5, 0, 0, u"x");
  // True says that the error had a code to trace, not that the tracer took the record.
  EXPECT_TRUE(TraceErrorAsDebug(InitError(Common::LineTag{}, 9)));
  skrivo::SetTracerAvailable(true);
  EXPECT_TRUE(skrivo::TakeTraceRecords().empty());
}

TEST_F(TraceTest, ErrorTracesToTheHostIgnoreTheEmptyError) {
  const struct {
    bool (*trace)(const Common::Error&);
    int32_t level;
  } cases[] = {{TraceErrorAsDebug, 1}, {TraceErrorAsWarning, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    EXPECT_FALSE(c.trace(Common::Error()));
    EXPECT_TRUE(skrivo::TakeTraceRecords().empty());
    EXPECT_TRUE(c.trace(InitError(Common::LineTag{}, 9)));
    const auto records = skrivo::TakeTraceRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, c.level);
    EXPECT_EQ(records[0].codes, std::vector<uint32_t>{9});
  }
}

TEST_F(TraceTest, AnsiTextIsWidenedByteForByte) {
  // A lone 0xE9 is not complete UTF-8, so U+00E9 can only come from widening the byte, not from
  // decoding it.
  TraceAnsiText(5, 0, 27, "caf\xE9");
  const auto records = skrivo::TakeTraceRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text, u"caf\u00E9");
  EXPECT_EQ(records[0].number, 27u);
}

}  // namespace
