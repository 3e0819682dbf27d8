/*
 * Turns a parsed command and a list of files into typed settings. BindFlags and MergeFile fill two
 * maps, and Get picks one text per key from flag, environment, file or default. ConfigDecoder then
 * converts those texts into a record's fields and gathers failures until Finish. The store keeps
 * pointers to the command's flags, so the command must outlive it.
 */
#include "agents/core/config/config.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "agents/base/file_system.h"
#include "agents/base/log.h"
#include "agents/base/strconv.h"
#include "agents/core/config/internal/config_files.h"

namespace agent::core {
namespace {

// "mysql-freeze-timeout" becomes "mysql_freeze_timeout", the form the records decode.
std::string FlagKey(std::string_view name) {
  std::string key(name);
  std::replace(key.begin(), key.end(), '-', '_');
  return key;
}

// Just the last path component counts, so a directory named "x.ini" does not matter, and
// "a.ini.bak" is not an ini file because its last dot starts ".bak".
bool IsIniPath(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto dot = base.find_last_of('.');
  return dot != std::string::npos && base.substr(dot) == ".ini";
}

}  // namespace

// emplace keeps the first flag for a key, so a later one in AllFlags order that maps to the same
// key is ignored.
void ConfigStore::BindFlags(const Command& cmd) {
  for (const Flag* flag : cmd.AllFlags()) flags_.emplace(FlagKey(flag->Name()), flag);
}

base::Error ConfigStore::MergeFile(const std::string& path) {
  base::OsFileSystem fs;
  auto text = base::ReadFile(fs, path);
  if (!text) return text.error();
  auto values = IsIniPath(path) ? internal::ParseIniConfig(*text) : internal::ParseEnvConfig(*text);
  if (!values) return values.error();
  MergeValues(*values);
  return {};
}

// Assignment replaces an earlier value; keys that the later file lacks keep theirs.
void ConfigStore::MergeValues(const std::map<std::string, std::string>& values) {
  for (const auto& [key, value] : values) files_[key] = value;
}

std::string ConfigStore::EnvName(std::string_view key) {
  std::string name = std::string(kEnvPrefix) + "_" + std::string(key);
  for (char& c : name) {
    c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return name;
}

// The last line may use the flag unchecked, because a key without a file value gets past the first
// test only by having a flag. An empty environment value is skipped, but an empty file value
// counts.
std::optional<std::string> ConfigStore::Get(const std::string& key) const {
  const auto flag = flags_.find(key);
  const auto file = files_.find(key);
  if (flag == flags_.end() && file == files_.end()) return std::nullopt;
  if (flag != flags_.end() && flag->second->Changed()) return flag->second->Value();
  if (const char* env = std::getenv(EnvName(key).c_str()); env != nullptr && *env != '\0') {
    return std::string(env);
  }
  if (file != files_.end()) return file->second;
  return flag->second->DefaultValue();
}

std::optional<std::string> ConfigDecoder::Lookup(std::string_view key,
                                                 std::string& full_key) const {
  full_key = prefix_ + std::string(key);
  return store_.Get(full_key);
}

// Text that fails to parse adds an error and leaves the field alone, while empty text sets 0. Base
// 0 lets a prefix choose the base, so "0x10" gives 16.
void ConfigDecoder::Int(std::string_view key, std::int64_t& field) {
  std::string name;
  const auto text = Lookup(key, name);
  if (!text) return;
  if (text->empty()) {
    field = 0;
    return;
  }
  const auto parsed = base::ParseInt(*text, 0, 64);
  if (!parsed) {
    errors_.push_back("cannot parse '" + name + "' as int: " + parsed.error().Message());
    return;
  }
  field = *parsed;
}

// Int reports failure only by adding to errors_, so the count before and after shows whether value
// is usable; bad text does not put a 0 in the field.
void ConfigDecoder::OptionalInt(std::string_view key, std::optional<std::int64_t>& field) {
  std::string name;
  if (!Lookup(key, name)) return;
  std::int64_t value = 0;
  const std::size_t errors = errors_.size();
  Int(key, value);
  if (errors_.size() == errors) field = value;
}

void ConfigDecoder::Bool(std::string_view key, bool& field) {
  std::string name;
  const auto text = Lookup(key, name);
  if (!text) return;
  if (text->empty()) {
    field = false;
    return;
  }
  const auto parsed = base::ParseBool(*text);
  if (!parsed) {
    errors_.push_back("cannot parse '" + name + "' as bool: " + parsed.error().Message());
    return;
  }
  field = *parsed;
}

void ConfigDecoder::String(std::string_view key, std::string& field) {
  std::string name;
  const auto text = Lookup(key, name);
  if (!text) return;
  // Only a file can carry one; every system call would cut the value there, so a path would
  // silently name another place.
  if (text->find('\0') != std::string::npos) {
    errors_.push_back("cannot parse '" + name + "' as string: contains a NUL byte");
    return;
  }
  field = *text;
}

// Sorting makes the text independent of the order in which the fields were decoded.
base::Error ConfigDecoder::Finish() const {
  if (errors_.empty()) return {};
  std::vector<std::string> points;
  for (const auto& e : errors_) points.push_back("* " + e);
  std::sort(points.begin(), points.end());
  std::string text = std::to_string(points.size()) + " error(s) decoding:\n\n";
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (i > 0) text += '\n';
    text += points[i];
  }
  return base::NewError(text);
}

// A failing file does not stop the ones after it, and flags and defaults still answer when no file
// could be read.
ConfigStore LoadConfig(const Command& cmd, const std::vector<std::string>& paths) {
  ConfigStore store;
  store.BindFlags(cmd);
  for (const std::string& path : paths) {
    if (base::Error err = store.MergeFile(path)) {
      base::LogInfo(
          "Cannot read configuration file but will continue without it. Received error:{}",
          err.Message());
      // The line that follows every candidate: here it must not read as if the file counted.
      base::LogInfo("Merged configuration file: {} (nothing from it: it could not be read)", path);
      continue;
    }
    base::LogInfo("Merged configuration file: {}", path);
  }
  return store;
}

}  // namespace agent::core
