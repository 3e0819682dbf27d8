#pragma once
// The agents' command tree: one root command per process with the persistent flags --verbose/-v
// and --log-output (listed in every sub-command's help too), and the sub-commands a panel
// integration registers through AgentCommand::AddCommand (the single registration point). A
// sub-command is a name, flags and two hooks in the manner of restic's commands: `pre_run` (usually
// configuration loading) and `run` (the action). Flag values are kept as text; the configuration
// loader binds them to keys. A start pays for the one command it runs (thaw's start holds the
// sites' writes): a program's sub-commands are registered to be added when a parse needs them, and
// a sub-command's flags reach the parser only when its name is among the arguments. Built and run
// on the main thread.
//
//   auto root = NewAgentCommand("Freeze mysql ...", version, argv[0]);
//   root->AddCommandWhenNeeded("thaw", [&](AgentCommand& r) {
//     Command& cmd = r.AddCommand("thaw", "Thaw current freeze ...");
//     cmd.BoolFlag("delete-meta", false, "Delete metadata");
//     cmd.run = [&](Command& c) { return RunThaw(fs, config); };
//   });
//   if (Error err = root->Execute(args)) LogFatal("{}", err.Message());

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agents/base/error.h"
#include "agents/base/result.h"
#include "agents/ovra/version_info.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace agent::core {

enum class FlagType { kBool, kInt, kString };

// One flag: its long name (without dashes), type, default and the value given on the command
// line, all as text.
class Flag {
 public:
  Flag(std::string name, FlagType type, std::string default_value, std::string help, char shorthand)
      : name_(std::move(name)),
        type_(type),
        default_value_(std::move(default_value)),
        help_(std::move(help)),
        shorthand_(shorthand) {}

  const std::string& Name() const { return name_; }
  FlagType Type() const { return type_; }
  const std::string& DefaultValue() const { return default_value_; }
  // True when the flag was given on the command line.
  bool Changed() const;
  // The last value given on the command line ("true" for a bare switch), else the default.
  std::string Value() const;

  // Gives the flag to `app`'s parser; until then it is unchanged (its default).
  void AddTo(CLI::App& app);

 private:
  std::string name_;
  FlagType type_;
  std::string default_value_;
  std::string help_;
  char shorthand_;
  CLI::Option* option_ = nullptr;
};

class Command {
 public:
  using Hook = std::function<base::Error(Command& cmd)>;

  Command(CLI::App* app, const Command* parent) : app_(app), parent_(parent) {}
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  const std::string& Name() const;

  // Local flags, in the order added. `shorthand` is a one-letter alias ('\0' for none).
  Command& BoolFlag(std::string name, bool default_value, std::string help, char shorthand = 0);
  Command& IntFlag(std::string name, std::int64_t default_value, std::string help);
  Command& StringFlag(std::string name, std::string default_value, std::string help);

  // This command's flags, then the persistent flags it inherits.
  std::vector<const Flag*> AllFlags() const;
  // The flag of that name among AllFlags, or nullptr.
  const Flag* Lookup(std::string_view name) const;

  // Runs after the root's pre-run, before `run`; may be empty.
  Hook pre_run;
  // The action.
  Hook run;
  // Set for a command whose first steps hold the sites' writes: its log lines, from the start's
  // own on, reach the disk together when it calls base::ResumeLogSync, not one by one.
  bool defer_log_sync = false;
  // Cleared for a command that only prints (version): the others end at once, before the log or
  // anything else is touched, when the process does not run as root.
  bool needs_root = true;
  // Set for the same kind of command: the signal watcher's thread is not started for it, and it
  // calls base::InstallSignalHandling itself once the writes no longer wait (a SIGINT or SIGTERM
  // that came before is handled then). Every other command gets the watcher once it is parsed.
  bool defer_signal_handling = false;

  CLI::App& App() { return *app_; }

 private:
  friend class AgentCommand;

  // Gives the parser the flags it does not have yet, and those added later as they come.
  void AddFlagsToParser();
  Command& AddFlag(std::string name, FlagType type, std::string default_value, std::string help,
                   char shorthand);

  CLI::App* app_;
  const Command* parent_;
  std::vector<std::unique_ptr<Flag>> flags_;
  bool flags_in_parser_ = false;
};

class AgentCommand {
 public:
  AgentCommand(std::string name, std::string short_description, const ovra::VersionInfo& version);
  ~AgentCommand();

  // Registers a sub-command; configure its flags and hooks on the result.
  Command& AddCommand(std::string name, std::string short_description);
  // Registers `add`, which calls AddCommand for `name`, to run when a parse needs the command:
  // when the first word names it, or else (help may list every command) along with every other
  // such command, in the order registered.
  void AddCommandWhenNeeded(std::string name, std::function<void(AgentCommand&)> add);

  // Parses `args` (without the program name). Returns the sub-command to run, or nullptr when
  // the help was printed instead (no arguments, a first word that names no sub-command, or a
  // help flag). A flag the command does not know, or a value of the wrong type, is an error.
  base::Result<Command*> Parse(const std::vector<std::string>& args);

  // Parses and runs: the root check (a command that needs root, run by another user, ends with
  // "<name> must be run as root" before anything is touched), the root pre-run (log format and
  // threshold, log file, start-up line, search path), the sub-command's pre-run and action, then
  // ends the process with status 0 through the logger. Returns only with the failing step's
  // error, or with none after printing help; the program entry turns an error into the fatal line
  // and its status (1, or 128 + the signal that stopped it).
  base::Error Execute(const std::vector<std::string>& args);

  // Replaces the root check's question (the effective user id is 0) for tests.
  void TEST_SetIsRoot(std::function<bool()> is_root) { is_root_ = std::move(is_root); }

  const std::string& Name() const { return name_; }
  const ovra::VersionInfo& Version() const { return version_; }
  bool Verbose() const;
  std::string LogOutput() const;
  std::string Help() const;

 private:
  void RootPreRun();
  // The flags every sub-command takes, as a section of its help.
  std::string GlobalOptionsHelp() const;
  std::string FirstWord(const std::vector<std::string>& args) const;
  // Runs the waiting registrations that a parse whose first word is `first` needs.
  void AddNeededCommands(const std::string& first);

  std::string name_;
  const ovra::VersionInfo& version_;
  std::unique_ptr<CLI::App> app_;
  std::unique_ptr<Command> root_;
  std::vector<std::unique_ptr<Command>> commands_;
  struct WaitingCommand {
    std::string name;
    std::function<void(AgentCommand&)> add;
  };
  std::vector<WaitingCommand> waiting_;
  // Where help goes: the logger's output when the root is built (standard error).
  int help_fd_;
  std::function<bool()> is_root_;
};

// The root command named after argument 0 (its text after the last "/", trailing slashes
// removed; "/" when only slashes remain, "." when empty).
std::unique_ptr<AgentCommand> NewAgentCommand(std::string_view short_description,
                                              const ovra::VersionInfo& version,
                                              std::string_view argv0);

std::string CommandNameFromArg0(std::string_view argv0);

// The search path that every outside tool is looked up in.
inline constexpr char kSearchPath[] = "/sbin:/bin:/usr/sbin:/usr/bin";

}  // namespace agent::core
