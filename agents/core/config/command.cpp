/*
 * Builds a command line on top of CLI11, parses it and runs the chosen sub-command inside a fixed
 * start sequence. Flags wrap parser options and keep their values as text, so a flag reads as its
 * default until it has been handed to the parser and given on the line. Parse first adds the
 * waiting registrations and flags the arguments call for, then lets the parser run, and finally
 * applies its own rules for unknown flags, stray words and the first word. Execute calls Parse,
 * then the signal, root, log and PATH steps, then the hooks; their order matters because each step
 * relies on the ones before it.
 */
#include "agents/core/config/command.h"

#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "agents/base/file_system.h"
#include "agents/base/log.h"
#include "agents/base/log_sync.h"
#include "agents/base/signals.h"
#include "agents/base/strconv.h"
#include "agents/base/text_format.h"
#include "agents/base/write_all.h"
#include "agents/core/config/log_file.h"

namespace agent::core {
namespace {

base::Error InvalidFlagValue(const Flag& flag, const std::string& value, const std::string& why) {
  return base::NewError("invalid argument " + base::QuoteAtMost(value) + " for \"--" + flag.Name() +
                        "\" flag: " + why);
}

// Checks only the flags given on the line, inherited ones included, and stops at the first bad
// one. String flags accept any text.
base::Error CheckFlagValues(const Command& cmd) {
  for (const Flag* flag : cmd.AllFlags()) {
    if (!flag->Changed()) continue;
    const std::string value = flag->Value();
    if (flag->Type() == FlagType::kBool) {
      if (const auto parsed = base::ParseBool(value); !parsed) {
        return InvalidFlagValue(*flag, value, parsed.error().Message());
      }
    }
    if (flag->Type() == FlagType::kInt) {
      if (const auto parsed = base::ParseInt(value, 0, 64); !parsed) {
        return InvalidFlagValue(*flag, value, parsed.error().Message());
      }
    }
  }
  return {};
}

// Handles both spellings: "-xyz" is reported as shorthand 'x' in "-xyz", while "--foo=bar" is
// reported as "--foo", which keeps the value out of the message.
base::Error UnknownFlag(const std::string& arg) {
  if (arg.size() > 1 && arg[1] != '-') {
    return base::NewError(std::string("unknown shorthand flag: '") + arg[1] + "' in " + arg);
  }
  return base::NewError("unknown flag: " + arg.substr(0, arg.find('=')));
}

}  // namespace

// A null option means the parser never received the flag, which is normal for a command that the
// arguments do not name.
bool Flag::Changed() const { return option_ != nullptr && option_->count() > 0; }

std::string Flag::Value() const {
  if (!Changed()) return default_value_;
  // The last occurrence wins: "--log-output a --log-output b" yields "b".
  return option_->results().back();
}

const std::string& Command::Name() const { return app_->get_name(); }

Command& Command::BoolFlag(std::string name, bool default_value, std::string help, char shorthand) {
  return AddFlag(std::move(name), FlagType::kBool, default_value ? "true" : "false",
                 std::move(help), shorthand);
}

Command& Command::IntFlag(std::string name, std::int64_t default_value, std::string help) {
  return AddFlag(std::move(name), FlagType::kInt, std::to_string(default_value), std::move(help),
                 0);
}

Command& Command::StringFlag(std::string name, std::string default_value, std::string help) {
  return AddFlag(std::move(name), FlagType::kString, std::move(default_value), std::move(help), 0);
}

// The parser owns the option and the flag only points at it, so the flag must not be queried after
// the parser is gone.
void Flag::AddTo(CLI::App& app) {
  std::string flag_names = "--" + name_;
  if (shorthand_ != 0) flag_names = std::string("-") + shorthand_ + "," + flag_names;
  if (type_ == FlagType::kBool) {
    option_ = app.add_flag(flag_names)->description(help_);
  } else {
    // Without TakeLast the parser would reject a repeated option as an argument mismatch.
    option_ = app.add_option(flag_names)
                  ->description(help_)
                  ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // This only feeds the help text; Value falls back to default_value_ on its own.
    if (!default_value_.empty()) option_->default_str(default_value_);
  }
}

Command& Command::AddFlag(std::string name, FlagType type, std::string default_value,
                          std::string help, char shorthand) {
  flags_.push_back(std::make_unique<Flag>(std::move(name), type, std::move(default_value),
                                          std::move(help), shorthand));
  // Once the parser has this command's flags, later ones go in directly. The root depends on this,
  // since its flags are added after AddFlagsToParser has run.
  if (flags_in_parser_) flags_.back()->AddTo(*app_);
  return *this;
}

void Command::AddFlagsToParser() {
  // Parse may get here again for the same command, and CLI11 throws when an option name is added
  // twice.
  if (flags_in_parser_) return;
  flags_in_parser_ = true;
  for (const auto& flag : flags_) flag->AddTo(*app_);
}

// Own flags come before the parent's, so in Lookup a command's flag hides an inherited one of the
// same name. The pointers stay valid as more flags are added, because each flag has its own
// allocation.
std::vector<const Flag*> Command::AllFlags() const {
  std::vector<const Flag*> all;
  for (const auto& flag : flags_) all.push_back(flag.get());
  if (parent_ != nullptr) {
    for (const Flag* flag : parent_->AllFlags()) all.push_back(flag);
  }
  return all;
}

const Flag* Command::Lookup(std::string_view name) const {
  for (const Flag* flag : AllFlags()) {
    if (flag->Name() == name) return flag;
  }
  return nullptr;
}

AgentCommand::AgentCommand(std::string name, std::string short_description,
                           const ovra::VersionInfo& version)
    : name_(std::move(name)),
      version_(version),
      app_(std::make_unique<CLI::App>(std::move(short_description), name_)),
      help_fd_(base::GetLogOutput()),
      is_root_([] { return ::geteuid() == 0; }) {
  // Words the parser does not place are judged here: an unknown first word prints the help, an
  // unknown flag is an error.
  app_->allow_extras();
  // Zero is allowed so that a line without a sub-command gets through the parser and reaches the
  // help in Parse.
  app_->require_subcommand(0, 1);
  root_ = std::make_unique<Command>(app_.get(), nullptr);
  root_->AddFlagsToParser();
  root_->BoolFlag("verbose", false, "Set debug logging level", 'v');
  root_->StringFlag("log-output", "", "Specify path to log file (including file name)");
}

// Defined here because the header only forward-declares CLI::App, and destroying the unique_ptr to
// it needs the complete type.
AgentCommand::~AgentCommand() = default;

Command& AgentCommand::AddCommand(std::string name, std::string short_description) {
  CLI::App* sub = app_->add_subcommand(std::move(name), std::move(short_description));
  // Persistent flags: what the sub-command does not know falls through to the root.
  sub->fallthrough();
  sub->allow_extras();
  // The parser lists only a command's own flags; the root's are taken as well.
  sub->footer([this] { return GlobalOptionsHelp(); });
  commands_.push_back(std::make_unique<Command>(sub, root_.get()));
  return *commands_.back();
}

void AgentCommand::AddCommandWhenNeeded(std::string name, std::function<void(AgentCommand&)> add) {
  waiting_.push_back({std::move(name), std::move(add)});
}

// If `first` names a waiting registration, only that one runs; any other text, including "", runs
// them all. With "freeze" and "thaw" waiting, "thaw" adds just thaw and "nosuch" adds both.
void AgentCommand::AddNeededCommands(const std::string& first) {
  // The registrations run out of the list: one may register another.
  const auto named = std::find_if(waiting_.begin(), waiting_.end(),
                                  [&](const WaitingCommand& w) { return w.name == first; });
  if (named != waiting_.end()) {
    auto add = std::move(named->add);
    waiting_.erase(named);
    add(*this);
    return;
  }
  // Taking the front again on every round also covers registrations that a callback appends while
  // this loop runs.
  while (!waiting_.empty()) {
    auto add = std::move(waiting_.front().add);
    waiting_.erase(waiting_.begin());
    add(*this);
  }
}

// Finds the command word before the parser has run, knowing only the root's flags. For
// "--log-output x thaw" the flag takes a value, so "x" is skipped and the result is "thaw"; for
// "--verbose thaw" nothing is skipped. A lone "-" or an empty argument counts as a word.
std::string AgentCommand::FirstWord(const std::vector<std::string>& args) const {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") return i + 1 < args.size() ? args[i + 1] : "";
    if (arg.size() < 2 || arg[0] != '-') return arg;
    // A root flag that takes a value in the next word hides that word.
    if (arg.find('=') == std::string::npos && arg.rfind("--", 0) == 0) {
      const Flag* flag = root_->Lookup(arg.substr(2));
      if (flag != nullptr && flag->Type() != FlagType::kBool) ++i;
    }
  }
  return "";
}

base::Result<Command*> AgentCommand::Parse(const std::vector<std::string>& args) {
  AddNeededCommands(FirstWord(args));
  // The parser may select any sub-command named among the arguments (the first word decides
  // below), and must know its flags to judge the words after it as before.
  for (const auto& c : commands_) {
    if (std::find(args.begin(), args.end(), c->Name()) != args.end()) c->AddFlagsToParser();
  }
  // The parser takes its arguments last first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  // The parser reports through exceptions, which are turned into results here. CallForHelp and
  // ArgumentMismatch derive from ParseError, so their handlers must come first.
  try {
    app_->parse(reversed);
  } catch (const CLI::CallForHelp&) {
    (void)base::WriteAll(help_fd_, app_->help(),
                         "help");  // the selected sub-command's, when there is one
    return static_cast<Command*>(nullptr);
  } catch (const CLI::ArgumentMismatch& e) {
    // The parser's own words ("--mount-point: 1 required  missing") name no value.
    const std::string text = e.what();
    // Cutting at the colon turns the parser's example text into "flag needs an argument:
    // --mount-point".
    return base::NewError("flag needs an argument: " + text.substr(0, text.find(':')));
  } catch (const CLI::ParseError& e) {
    return base::NewError(e.what());
  }
  // Sub-commands fall through to the root, so words they could not place are collected there too.
  const std::vector<std::string> extras = app_->remaining();
  const auto selected = app_->get_subcommands();
  Command* cmd = nullptr;
  // Only the first word names the sub-command: "nosuch freeze" is the root with two arguments.
  if (!selected.empty() && FirstWord(args) == selected.front()->get_name()) {
    for (const auto& c : commands_) {
      if (&c->App() == selected.front()) cmd = c.get();
    }
  }
  std::vector<std::string> positional;
  for (const std::string& extra : extras) {
    // An unknown flag is reported ahead of any stray word, even one that precedes it.
    if (extra.size() > 1 && extra[0] == '-') return UnknownFlag(extra);
    positional.push_back(extra);
  }
  if (cmd == nullptr) {
    if (base::Error err = CheckFlagValues(*root_)) return err;
    AddNeededCommands("");  // the help lists them all
    (void)base::WriteAll(help_fd_, Help(), "help");
    return static_cast<Command*>(nullptr);
  }
  // This covers the root's flags as well, through AllFlags.
  if (base::Error err = CheckFlagValues(*cmd)) return err;
  // No sub-command takes arguments: a stray word is a mistyped flag value ("--mysql-freeze 0"
  // leaves the switch on and "0" behind), never something to run with.
  if (!positional.empty()) {
    (void)base::WriteAll(help_fd_, cmd->App().help(), "help");
    return base::NewError(fmt::format("unknown command {} for {}", base::QuoteAtMost(positional[0]),
                                      base::Quote(name_ + " " + cmd->Name())));
  }
  return cmd;
}

base::Error AgentCommand::Execute(const std::vector<std::string>& args) {
  auto cmd = Parse(args);
  // The tests before the last one keep a failed parse or a null command from being dereferenced;
  // in both cases the watcher is installed.
  if (!cmd || *cmd == nullptr || !(*cmd)->defer_signal_handling) base::InstallSignalHandling();
  if (!cmd) return cmd.error();
  if (*cmd == nullptr) return {};
  if ((*cmd)->needs_root && !is_root_()) {
    return base::NewError(fmt::format("{} must be run as root", name_));
  }
  // Must precede RootPreRun, which writes the start-up line, so that this line is deferred too.
  if ((*cmd)->defer_log_sync) base::DeferLogSync();
  RootPreRun();
  if ((*cmd)->pre_run) {
    if (base::Error err = (*cmd)->pre_run(**cmd)) return err;
  }
  if ((*cmd)->run) {
    if (base::Error err = (*cmd)->run(**cmd)) return err;
  }
  base::ExitProcess(0);
}

// The output is chosen before the first log line, so "Running ..." lands in the requested file, or
// on standard output when no path is given.
void AgentCommand::RootPreRun() {
  base::InstallLogFormat();
  base::SetLogLevel(Verbose() ? base::LogLevel::kDebug : base::LogLevel::kInfo);
  if (const std::string path = LogOutput(); !path.empty()) {
    // Static, so the object outlives this call.
    static base::OsFileSystem os_fs;
    if (LogToFile(os_fs, path)) base::LogFatal("Error on opening log file");
  } else {
    base::SetLogOutput(STDOUT_FILENO);
  }
  base::LogInfo("Running {}, version: {}", name_, version_.String());
  // The 1 overwrites an inherited PATH, so the hooks run with the fixed search path and not the
  // caller's.
  if (::setenv("PATH", kSearchPath, 1) != 0) {
    base::LogFatal("{}", base::SystemError("setenv", "PATH", errno).Message());
  }
}

bool AgentCommand::Verbose() const {
  // Lookup cannot return null here because the constructor registers "verbose" on the root;
  // LogOutput relies on the same for its flag.
  const auto verbose = base::ParseBool(root_->Lookup("verbose")->Value());
  return verbose.ok() && *verbose;
}

std::string AgentCommand::LogOutput() const { return root_->Lookup("log-output")->Value(); }

std::string AgentCommand::GlobalOptionsHelp() const {
  // The parser's own layout, as for the command's flags above.
  const CLI::Formatter formatter;
  std::string text = "Global Options:\n";
  for (const CLI::Option* option : app_->get_options()) {
    if (option == app_->get_help_ptr()) continue;  // each command lists its own
    text += formatter.make_option(option, false);
  }
  return text;
}

// Lists only the sub-commands added so far, which is why Parse runs the waiting registrations
// before printing it.
std::string AgentCommand::Help() const {
  return app_->get_formatter()->make_help(app_.get(), name_, CLI::AppFormatMode::Normal);
}

// "/usr/sbin/tool/" gives "tool". The trimming stops at one character, so "//" becomes "/" and is
// returned as it is.
std::string CommandNameFromArg0(std::string_view argv0) {
  if (argv0.empty()) return ".";
  while (argv0.size() > 1 && argv0.back() == '/') argv0.remove_suffix(1);
  if (argv0 == "/") return "/";
  const auto slash = argv0.find_last_of('/');
  return std::string(slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1));
}

// The command keeps a reference to `version`, so the caller's object must outlive it.
std::unique_ptr<AgentCommand> NewAgentCommand(std::string_view short_description,
                                              const ovra::VersionInfo& version,
                                              std::string_view argv0) {
  return std::make_unique<AgentCommand>(CommandNameFromArg0(argv0), std::string(short_description),
                                        version);
}

}  // namespace agent::core
