// The test host: one backup as the volume-backup host drives it through a loaded plug-in. It loads
// the module (dlopen, RTLD_NOW), takes the addons `LoadAddons` offers, initialises the chosen one,
// lets it register its groups, has it create a snapshot, saves the logical structure into a
// directory archive, runs the pause hook (the host's volume snapshot), and thaws.
//
// usage: tarvo_test_host --plugin <libtarvo_sorn.so> --archive <directory>
//                        [--addon cpanel|plesk] [--pause-hook <shell command>] [--trace-level <n>]
//                        [--full-after <bytes>] [--kill-at-step <n>]
//                        [--hook-entry <entry> --hook <shell command> [--hook-after-write]]
//                        [--read-written]
//
// The fault switches act on the directory archive: after `--full-after` bytes written into it the
// disk is full; `--kill-at-step` kills the host (SIGKILL) at its n-th write or truncation; `--hook`
// runs (the save waiting for it) before the first write to the entry `--hook-entry` (after it, with
// `--hook-after-write`), for what others do to the archive while a save writes; `--read-written`
// reads every byte handed to the archive before it is written, as a host that compresses them.
//
// Exit status: 0 saved and thawed; 1 the plug-in raised a `Common::Error` (its code and text on
// stderr; the backup is not saved); 2 bad usage; 3 the module or its entry could not be loaded;
// 4 the pause hook failed (the save itself worked).
// `Thaw` follows every save that was attempted, failed ones included, so the database is always
// released.
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/skrivo/skrivo.h"
#include "plugin/addon/app_aware.h"
#include "plugin/places/testing/directory_host_archive.h"
#include "tests/host/error_text.h"
#include "tests/host/plugin_module.h"
#include "tests/host/recording_host.h"

namespace {

using LoadAddonsFunction = void (*)(HostAddonLoader*);

constexpr char kAddOnKey[] = "PN8AppAware5AddOnE";

struct Options {
  std::string plugin;
  std::string archive;
  std::string addon = "cpanel";
  std::string pause_hook;
  std::int32_t trace_level = 2;
  std::uint64_t full_after = 0;    // 0: no such fault
  std::uint64_t kill_at_step = 0;  // 0: no such fault
  std::string hook_entry;
  std::string hook;
  bool hook_after_write = false;
  bool read_written = false;
};

// False on bad usage, after CLI11 has said what was wrong and the usage line followed; asked for
// help, it prints it and the program ends.
bool ParseOptions(int argc, char** argv, Options& options) {
  CLI::App app("One backup through a loaded plug-in, as the volume-backup host drives it.");
  app.add_option("--plugin", options.plugin, "the plug-in module")->required();
  app.add_option("--archive", options.archive, "the directory archive")->required();
  app.add_option("--addon", options.addon, "the addon to back up with")
      ->check(CLI::IsMember({"cpanel", "plesk"}));
  app.add_option("--pause-hook", options.pause_hook, "a shell command run before Thaw");
  app.add_option("--trace-level", options.trace_level, "the plug-in's trace level")
      ->check(CLI::Range(0, 4));
  app.add_option("--full-after", options.full_after,
                 "the archive's disk is full after so many bytes")
      ->check(CLI::PositiveNumber);
  app.add_option("--kill-at-step", options.kill_at_step,
                 "kill the host at the archive's n-th write or truncation")
      ->check(CLI::PositiveNumber);
  CLI::Option* hook_entry =
      app.add_option("--hook-entry", options.hook_entry, "the entry whose first write runs --hook");
  app.add_option("--hook", options.hook, "a shell command run before that write")
      ->needs(hook_entry);
  hook_entry->needs("--hook");
  app.add_flag("--read-written", options.read_written,
               "read every byte handed to the archive before writing it");
  app.add_flag("--hook-after-write", options.hook_after_write,
               "run --hook after that write instead of before it")
      ->needs(hook_entry);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (app.exit(e) == 0) std::exit(0);
    std::fprintf(stderr,
                 "usage: %s --plugin <libtarvo_sorn.so> --archive <directory> "
                 "[--addon cpanel|plesk] [--pause-hook <shell command>] [--trace-level <n>] "
                 "[--full-after <bytes>] [--kill-at-step <n>] "
                 "[--hook-entry <entry> --hook <shell command> [--hook-after-write]] "
                 "[--read-written]\n",
                 argv[0]);
    return false;
  }
  return true;
}

// The plug-in's log lines of information and above, as they came.
void PrintPluginLog() {
  for (const skrivo::LogRecord& record : skrivo::TakeLogRecords()) {
    if (record.level < 2) continue;
    std::string text = record.text;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    std::printf("plugin [%d] %s\n", record.level, text.c_str());
  }
  std::fflush(stdout);
}

void ReportError(const char* what, const Common::Error& error) {
  PrintPluginLog();
  std::fprintf(stderr, "tarvo_test_host: %s: %s\n", what, host::DescribeError(error).c_str());
}

// The volume snapshot's place: the hook runs to its end before the thaw.
bool RunPauseHook(const std::string& command) {
  std::fflush(nullptr);
  const int status = std::system(command.c_str());
  if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  std::fprintf(stderr, "tarvo_test_host: the pause hook failed (status %d): %s\n", status,
               command.c_str());
  return false;
}

// Everything that calls into the module; the addons and the snapshot go before it is unloaded.
int RunBackup(const Options& options, LoadAddonsFunction load_addons) {
  host::RecordingAddonLoader loader;
  load_addons(&loader);
  const std::string wanted = options.addon == "cpanel" ? "CPanelSornAgent" : "PleskSornAgent";
  Core::Addon* addon = nullptr;
  for (const auto& offered : loader.addons) {
    if (offered->GetName() == wanted) addon = offered.get();
  }
  if (addon == nullptr) {
    std::fprintf(stderr, "tarvo_test_host: the module offered no addon %s\n", wanted.c_str());
    return 3;
  }
  auto* part = static_cast<AppAware::AddOn*>(addon->Cast(kAddOnKey));
  if (part == nullptr) {
    std::fprintf(stderr, "tarvo_test_host: %s has no %s interface\n", wanted.c_str(), kAddOnKey);
    return 3;
  }
  host::RecordingProvider provider;
  host::RecordingGroupRegistry registry;
  std::unique_ptr<AppAware::Snapshot> snapshot;
  try {
    addon->Initialise(Core::AddonInitParams{&provider, options.trace_level});
    part->RegisterGroups(registry);
    snapshot = part->CreateSnapshot();
  } catch (const Common::Error& error) {
    ReportError("preparing the snapshot", error);
    return 1;
  }
  std::printf("addon %s version %d id %s\n", addon->GetName().c_str(), addon->GetVersion(),
              part->GetId().c_str());

  session_testing::DirectoryHostArchive archive(options.archive);
  if (options.full_after != 0) archive.FillDiskAfter(options.full_after);
  if (options.kill_at_step != 0) archive.KillAtStep(options.kill_at_step);
  archive.ReadWrittenBytes(options.read_written);
  if (!options.hook.empty()) {
    archive.HookFirstWrite(
        options.hook_entry,
        [&options] {
          std::fflush(nullptr);
          const int status = std::system(options.hook.c_str());
          if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "tarvo_test_host: the hook failed (status %d): %s\n", status,
                         options.hook.c_str());
          }
        },
        options.hook_after_write);
  }
  int status = 0;
  try {
    snapshot->SaveLogicalStructure(&archive, nullptr);
    PrintPluginLog();
    std::printf("logical structure saved into %s\n", options.archive.c_str());
  } catch (const Common::Error& error) {
    ReportError("SaveLogicalStructure", error);
    status = 1;
  }
  if (status == 0 && !options.pause_hook.empty() && !RunPauseHook(options.pause_hook)) status = 4;
  try {
    snapshot->Thaw(nullptr);
    PrintPluginLog();
    std::printf("thawed\n");
  } catch (const Common::Error& error) {
    ReportError("Thaw", error);
    if (status == 0) status = 1;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) return 2;
  if (!std::filesystem::is_directory(options.archive)) {
    std::fprintf(stderr, "tarvo_test_host: the archive directory %s does not exist\n",
                 options.archive.c_str());
    return 2;
  }
  host::PluginModule module(options.plugin);
  if (!module.IsLoaded()) {
    std::fprintf(stderr, "tarvo_test_host: cannot load %s: %s\n", options.plugin.c_str(),
                 module.GetLoadError().c_str());
    return 3;
  }
  const auto load_addons = module.FindFunction<LoadAddonsFunction>("LoadAddons");
  if (load_addons == nullptr) {
    std::fprintf(stderr, "tarvo_test_host: %s exports no LoadAddons\n", options.plugin.c_str());
    return 3;
  }
  return RunBackup(options, load_addons);
}
