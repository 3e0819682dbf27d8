// Test support: a plug-in directory of stand-ins. The stand-in script (stand_in_agent.sh) is
// copied in as both agents and both legacy scripts; each run is read back from "calls.log" and is
// answered from the control files the test writes. The directory is a fresh one under /tmp,
// optionally with a name part of the test's choosing (blanks, quotes, bytes that are not UTF-8).
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "plugin/addon/hosting_snapshot.h"
#include "plugin/addon/testing/recording_session.h"
#include "plugin/file/model/testing/file_testing.h"

#ifndef TARVO_ADDON_TESTING_DIR
#error "the test program names the folder of the stand-in script"
#endif

namespace AppBackup::testing {

// One run of a stand-in, as it noted it.
struct StandInCall {
  std::string name;  // its file name
  std::string path;  // $0
  std::vector<std::string> args;
  std::vector<std::string> env;  // "NAME=value"
  std::vector<std::string> fds;  // "<number> <target>"
};

class StandInPlugin {
 public:
  explicit StandInPlugin(const std::string& leaf = "plugin") : dir_(temp_ / leaf) {
    std::filesystem::create_directory(dir_);
    for (const char* name : {"quill-agent", "brisk-agent", "tarvoprecapture", "tarvopostcapture"}) {
      const std::string target = dir_ + "/" + name;
      std::filesystem::copy_file(TARVO_ADDON_TESTING_DIR "/stand_in_agent.sh", target);
      ::chmod(target.c_str(), 0755);
    }
  }

  const std::string& dir() const { return dir_; }
  std::string ModulePath() const { return dir_ + "/libtarvo_sorn.so"; }
  std::string operator/(const std::string& name) const { return dir_ + "/" + name; }

  void Answer(const std::string& name, int status, const std::string& output) const {
    file_testing::WriteFileBytes(dir_ + "/" + name + ".exit", std::to_string(status));
    file_testing::WriteFileBytes(dir_ + "/" + name + ".out", output);
  }

  // What the stand-in `name` appends to its "--log-output" file on each run.
  void Log(const std::string& name, const std::string& records) const {
    file_testing::WriteFileBytes(dir_ + "/" + name + ".log", records);
  }

  std::vector<StandInCall> Calls() const {
    std::vector<StandInCall> calls;
    std::istringstream log(file_testing::ReadFileBytes(dir_ + "/calls.log"));
    std::string line;
    while (std::getline(log, line)) {
      const size_t blank = line.find(' ');
      const std::string key = line.substr(0, blank);
      const std::string value = blank == std::string::npos ? "" : line.substr(blank + 1);
      if (key == "call") {
        calls.push_back(StandInCall{value, {}, {}, {}, {}});
      } else if (calls.empty()) {
        continue;
      } else if (key == "path") {
        calls.back().path = value;
      } else if (key == "arg") {
        calls.back().args.push_back(value);
      } else if (key == "env") {
        calls.back().env.push_back(value);
      } else if (key == "fd") {
        calls.back().fds.push_back(value);
      }
    }
    return calls;
  }

 private:
  file_testing::TempDir temp_;
  std::string dir_;
};

inline constexpr std::int64_t kStandInBackupTime = 1700000000;

// Where a snapshot under test thinks it runs.
struct StandInHost {
  std::u16string executable = u"/usr/sbin/backupd";
  std::string vz_dir;                 // holds "veinfo" and "stats" when the test makes them
  std::string metadata_path;          // the agent's metadata file
  std::string work_dir = {};          // the agents' work directory and logs; empty: the real one
  std::string hold_id = "test-hold";  // what each freeze names its hold; empty: a random id
};

// A cPanel or Plesk snapshot (by agent name) over the stand-ins, with a fixed backup time.
inline std::unique_ptr<TarvoBackup::SornHostingSnapshotAddon> MakeStandInSnapshot(
    const std::u16string& agent, const StandInPlugin& plugin, const StandInHost& host) {
  TarvoBackup::HostingEnvironment environment;
  environment.executable_path = [executable = host.executable] { return executable; };
  environment.openvz_info = host.vz_dir + "/veinfo";
  environment.openvz_stats = host.vz_dir + "/stats";
  environment.module_path = [path = plugin.ModulePath()] { return path; };
  environment.metadata_path = file_testing::Wide(host.metadata_path);
  if (!host.work_dir.empty()) environment.work_directory = file_testing::Wide(host.work_dir);
  if (!host.hold_id.empty()) environment.new_hold_id = [id = host.hold_id] { return id; };
  SnapshotServices services;
  services.clock = [] { return kStandInBackupTime; };
  if (agent == TarvoBackup::kCpanelAgentName) {
    return std::make_unique<TarvoBackup::SornCPanelSnapshotAddon>(services, environment);
  }
  return std::make_unique<TarvoBackup::SornPleskSnapshotAddon>(services, environment);
}

// Runs the freeze into a fresh journal under the item "Session"; the error it raised, if any.
inline Common::Error FreezeInto(TarvoBackup::SornHostingSnapshotAddon& snapshot,
                                std::shared_ptr<WriteJournal>& journal) {
  journal = std::make_shared<WriteJournal>();
  std::shared_ptr<ItemWriter> session = CreateRecordingItemWriter(journal, "Session");
  try {
    snapshot.FillApplicationProperties(session);
  } catch (const Common::Error& error) {
    return error;
  }
  return Common::Error();
}

// The command lines of freeze and thaw: both panels, each way of asking for " -v", both exit
// statuses of the agent.
enum class DebugSwitch { kNone, kFile, kVariable };
struct CommandLineCase {
  std::u16string agent;
  std::string name;  // the agent's file name
  DebugSwitch debug;
  int status;
  std::string label;
};

inline std::vector<CommandLineCase> CommandLineCases() {
  std::vector<CommandLineCase> cases;
  for (const char16_t* agent : {TarvoBackup::kCpanelAgentName, TarvoBackup::kPleskAgentName}) {
    for (const DebugSwitch debug :
         {DebugSwitch::kNone, DebugSwitch::kFile, DebugSwitch::kVariable}) {
      for (const int status : {0, 1}) {
        const std::string name = ConvertToUtf8(agent);
        cases.push_back({agent, name, debug, status,
                         name + " debug " + std::to_string(static_cast<int>(debug)) + " exit " +
                             std::to_string(status)});
      }
    }
  }
  return cases;
}

// Turns the case's debug switch on for `plugin`; the caller unsets "TARVO_HOSTLER_DEBUG" after.
inline void SetDebugSwitch(const StandInPlugin& plugin, DebugSwitch debug) {
  if (debug == DebugSwitch::kFile) file_testing::WriteFileBytes(plugin / "debug.txt", "");
  if (debug == DebugSwitch::kVariable) ::setenv("TARVO_HOSTLER_DEBUG", "1", 1);
}

}  // namespace AppBackup::testing
