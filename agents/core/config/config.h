#pragma once
// Configuration loading: a command's settings record is filled from, in order of precedence,
//   1. a flag given on the command line,
//   2. the environment variable BACKUP_AGENT_<KEY> (key upper-cased, dots kept; empty = absent),
//   3. the configuration files (a later file wins),
//   4. the flag's default.
// A flag's key is its name with "-" turned into "_"; a key inside an ini section is
// "<section>.<key>". The environment is consulted only for keys that a flag or a file
// introduces. Records describe themselves with a DecodeConfig(ConfigDecoder&, Record&)
// overload, found by argument-dependent lookup:
//
//   void DecodeConfig(ConfigDecoder& d, ThawConfig& c) {
//     d.Section("app", c.App);
//     d.Bool("delete_meta", c.DeleteMeta);
//   }
//   if (Error err = InitConfig(cmd, config, {kIniPath})) return err;
//
// Values are decoded weakly (decimal or prefixed text to integers, 1/0/true/false... to
// booleans, empty text to zero); conversion failures are collected and returned together.
// Main thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/base/error.h"
#include "agents/core/config/command.h"

namespace agent::core {

inline constexpr char kEnvPrefix[] = "BACKUP_AGENT";

class ConfigStore {
 public:
  // Binds every flag of `cmd` (its own and the inherited ones) to its key.
  void BindFlags(const Command& cmd);
  // Merges a file, ini when its name ends in exactly ".ini", else environment-style. A file that
  // cannot be read or parsed is an error and leaves the store as it was.
  base::Error MergeFile(const std::string& path);
  // Sets values as if read from a file (for tests and callers that build configuration).
  void MergeValues(const std::map<std::string, std::string>& values);

  // The value of a key by the precedence above, or nullopt when no source has it.
  std::optional<std::string> Get(const std::string& key) const;

  // "BACKUP_AGENT_" followed by the key upper-cased, "-" turned into "_".
  static std::string EnvName(std::string_view key);

 private:
  std::map<std::string, const Flag*> flags_;
  std::map<std::string, std::string> files_;
};

class ConfigDecoder {
 public:
  explicit ConfigDecoder(const ConfigStore& store) : store_(store) {}

  // Each reads the key (under the current section) when some source has it; a missing key
  // leaves the field as it is.
  void Int(std::string_view key, std::int64_t& field);
  void OptionalInt(std::string_view key, std::optional<std::int64_t>& field);
  void Bool(std::string_view key, bool& field);
  void String(std::string_view key, std::string& field);

  // Decodes `record` with keys under "<name>.".
  template <typename T>
  void Section(std::string_view name, T& record) {
    const std::string saved = prefix_;
    prefix_ += std::string(name) + ".";
    DecodeConfig(*this, record);
    prefix_ = saved;
  }

  // All conversion failures: "<n> error(s) decoding:\n\n* <failure>..." (sorted), or none.
  base::Error Finish() const;

 private:
  std::optional<std::string> Lookup(std::string_view key, std::string& full_key) const;

  const ConfigStore& store_;
  std::string prefix_;
  std::vector<std::string> errors_;
};

// Binds the flags of `cmd`, merges `paths` in order (a file that cannot be read is logged at
// info level and skipped; every path is logged as merged) and returns the store.
ConfigStore LoadConfig(const Command& cmd, const std::vector<std::string>& paths);

template <typename Record>
base::Error InitConfig(const Command& cmd, Record& record, const std::vector<std::string>& paths) {
  const ConfigStore store = LoadConfig(cmd, paths);
  ConfigDecoder decoder(store);
  DecodeConfig(decoder, record);
  return decoder.Finish();
}

}  // namespace agent::core
