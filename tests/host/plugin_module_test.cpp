/*
 * Loads the plug-in's probe module as a host would and checks what crosses the module boundary:
 * thrown errors, trace records and exported symbols. The fixture loads the module for each of its
 * tests and fetches a table of probe functions through the one exported getter. The unload tests
 * instead load and drop the module in a loop, comparing the process's threads before the first
 * load with those left at the end.
 */
#include "tests/host/plugin_module.h"

#include <gtest/gtest.h>

#include "platform/hostcommon/error.h"
#include "platform/skrivo/skrivo.h"
#include "plugin/module_probe.h"
#include "tests/host/process_threads.h"

namespace {

// Lists the codes from the outermost error down to its root cause.
std::vector<uint32_t> Codes(const Common::Error& error) {
  std::vector<uint32_t> codes;
  for (const ErrorRecord* r = error.GetRecord(); r != nullptr; r = r->cause) {
    codes.push_back(r->code);
  }
  return codes;
}

class PluginModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(module_.IsLoaded()) << module_.GetLoadError();
    auto get_probe = module_.FindFunction<const ModuleProbe* (*)()>("TEST_GetModuleProbe");
    ASSERT_NE(get_probe, nullptr);
    probe_ = get_probe();
    // Discards whatever was recorded before the test body, so ModuleTracesReachTheHostLibrary can
    // expect exactly one record.
    skrivo::TakeTraceRecords();
  }

  // The probe table belongs to the module, so `probe_` is valid only while this member keeps the
  // module loaded.
  host::PluginModule module_{TARVO_PROBE_PLUGIN_PATH};
  const ModuleProbe* probe_ = nullptr;
};

TEST_F(PluginModuleTest, ErrorThrownInsideIsCaughtOutsideByType) {
  try {
    probe_->ThrowChainedError("count != 0");
    FAIL() << "nothing thrown";
  } catch (const Common::Error& error) {
    EXPECT_EQ(Codes(error), (std::vector<uint32_t>{0x15d0015, 0x15d001f}));
    EXPECT_EQ(error.GetText(), u"The object is invalid.");
    const ErrorRecord* cause = error.GetRecord()->cause;
    std::u16string cause_text;
    cause->operations->GetRecordText(cause_text, cause);
    EXPECT_EQ(cause_text, u"Internal error: An expression test has failed.");
    EXPECT_STREQ(cause->operations->GetAnsiParameter(cause, "Expression"), "count != 0");
    EXPECT_STREQ(cause->operations->GetAnsiParameter(cause, "$module"), "tarvo_sorn_lx_43267");
  }
}

TEST_F(PluginModuleTest, ModuleTracesReachTheHostLibrary) {
  probe_->TraceText(1, u"from the module");
  const auto records = skrivo::TakeTraceRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text, u"from the module");
  EXPECT_EQ(records[0].level, 1);
}

TEST_F(PluginModuleTest, OnlyTheEntryPointsAreExported) {
  // The mangled names of GetMessageText(unsigned) and InitError(const Common::LineTag&, unsigned).
  // They must follow any change of signature, or the lookups would give null even if the functions
  // were exported.
  EXPECT_EQ(module_.FindSymbol("_Z14GetMessageTextj"), nullptr);
  EXPECT_EQ(module_.FindSymbol("_Z10InitErrorRKN6Common7LineTagEj"), nullptr);
  EXPECT_NE(module_.FindSymbol("TEST_GetModuleProbe"), nullptr);
}

TEST(PluginModule, UnloadsWithTheJobServiceRunning) {
  const std::set<std::string> threads_before = host::ProcessThreadIds();
  for (int i = 0; i < 100; ++i) {
    // Scoped to one pass, so each load is undone before the next begins.
    host::PluginModule module(TARVO_PROBE_PLUGIN_PATH);
    ASSERT_TRUE(module.IsLoaded()) << module.GetLoadError();
    auto get_probe = module.FindFunction<const ModuleProbe* (*)()>("TEST_GetModuleProbe");
    ASSERT_NE(get_probe, nullptr);
    ASSERT_EQ(get_probe()->RunPooledJob(), 0u) << "load " << i;
  }
  // Every unload stopped the service and the module's threads with it.
  EXPECT_EQ(host::ThreadsStartedSince(threads_before), "");
}

TEST(PluginModule, UnloadsWithTheStreamWriterRunning) {
  const std::set<std::string> threads_before = host::ProcessThreadIds();
  for (int i = 0; i < 20; ++i) {
    host::PluginModule module(TARVO_PROBE_PLUGIN_PATH);
    ASSERT_TRUE(module.IsLoaded()) << module.GetLoadError();
    auto get_probe = module.FindFunction<const ModuleProbe* (*)()>("TEST_GetModuleProbe");
    ASSERT_NE(get_probe, nullptr);
    ASSERT_GT(get_probe()->StartStreamWriter(), 0u) << "load " << i;
  }
  // Every unload stopped the writer's compression threads.
  EXPECT_EQ(host::ThreadsStartedSince(threads_before), "");
}

TEST(PluginModule, MissingFileReportsWhy) {
  host::PluginModule module("/nonexistent/libnothing.so");
  EXPECT_FALSE(module.IsLoaded());
  EXPECT_NE(module.GetLoadError().find("libnothing.so"), std::string::npos);
  EXPECT_EQ(module.FindSymbol("LoadAddons"), nullptr);
}

}  // namespace
