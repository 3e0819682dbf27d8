// The read-back of a saved logical structure: opens the host's directory archive with the session
// factory's reading session (mode 0), selects the archive's items and prints those of the one
// backup asked for (its session item and every item carrying its backup time), one item a line
// ("<path> type=<type> rank=<rank>") with its properties below it ("  <name> = <value>", by name;
// "<name>@<rank>" for attributes of a rank other than the item's; the attributes the query adds
// itself are left out); numbers in decimal, texts quoted, byte values as their length and, up to 64
// bytes, in hex; GUIDs in their text form.
//
// usage: tarvo_readback --archive <directory> --backup-time <seconds> [--json <file>]
//                       [--hook-at-item <n> --hook <shell command>]
//
// Nothing is printed before the session has closed, which tells whether a save changed the archive
// during the read; such a read is done again, three times at most. `--hook` runs, the read waiting
// for it, once n items have been read (0: before the selection), in every read.
//
// `--json` writes the bytes of that backup's panel item's "JSON" property to the file. Exit status:
// 0 read; 1 the archive could not be read (the error's code and text, naming the entry, on
// stderr), or it holds no backup of that time ("no such backup" with the times it holds); 2 bad
// usage.
#include <CLI/CLI.hpp>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "plugin/file/model/file_errors.h"
#include "plugin/foundation/errors/utf8.h"
#include "plugin/foundation/text/guid.h"
#include "plugin/items/item_properties.h"
#include "plugin/items/item_reader.h"
#include "plugin/items/session_info.h"
#include "plugin/places/archive_place_over_archive.h"
#include "plugin/places/testing/directory_host_archive.h"
#include "plugin/session/archive_session_factory.h"
#include "plugin/values/item_query.h"
#include "tests/host/error_text.h"

namespace {

constexpr std::size_t kHexBytesShown = 64;
// Reads of an archive that a save changes each time; the last one's error is the answer.
constexpr int kReadAttempts = 3;

struct Options {
  std::string archive;
  std::int64_t backup_time = -1;
  std::string json;
  std::int64_t hook_at_item = -1;  // -1: no hook
  std::string hook;
};

// False on bad usage, after CLI11 has said what was wrong and the usage line followed; asked for
// help, it prints it and the program ends.
bool ParseOptions(int argc, char** argv, Options& options) {
  CLI::App app("A saved backup's tree read back through the plug-in's read road.");
  app.add_option("--archive", options.archive, "the directory archive")->required();
  app.add_option("--backup-time", options.backup_time, "the backup's time, in seconds")
      ->required()
      ->check(CLI::Validator(
          [](const std::string& value) {
            return value.starts_with('-') ? std::string("a time must not be negative") : "";
          },
          "SECONDS"));
  app.add_option("--json", options.json, "where to write the panel item's \"JSON\" bytes");
  CLI::Option* hook_at = app.add_option("--hook-at-item", options.hook_at_item,
                                        "the items read before --hook runs (0: none)")
                             ->check(CLI::NonNegativeNumber);
  app.add_option("--hook", options.hook, "a shell command run while the read waits")
      ->needs(hook_at);
  hook_at->needs("--hook");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (app.exit(e) == 0) std::exit(0);
    std::fprintf(stderr,
                 "usage: %s --archive <directory> --backup-time <seconds> [--json <file>] "
                 "[--hook-at-item <n> --hook <shell command>]\n",
                 argv[0]);
    return false;
  }
  return true;
}

std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string Render(const AppBackup::PropertyValueType& value) {
  struct Visitor {
    std::string operator()(std::uint64_t number) const { return std::to_string(number); }
    std::string operator()(const std::u16string& text) const {
      return "u" + Quoted(ConvertToUtf8(text));
    }
    std::string operator()(bool flag) const { return flag ? "true" : "false"; }
    std::string operator()(const AppBackup::PropertyBytes& bytes) const {
      std::string out = std::to_string(bytes.size()) + " bytes";
      if (bytes.size() > kHexBytesShown) return out;
      out += bytes.empty() ? "" : " ";
      for (const unsigned char byte : bytes) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", byte);
        out += hex;
      }
      return out;
    }
    std::string operator()(const Common::Guid& guid) const { return "guid " + GuidToString(guid); }
    std::string operator()(const std::string& text) const { return Quoted(text); }
  };
  return std::visit(Visitor{}, value);
}

bool WriteBytes(const std::string& path, const AppBackup::PropertyBytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (out.good()) return true;
  std::fprintf(stderr, "tarvo_readback: cannot write %s\n", path.c_str());
  return false;
}

std::string JoinTimes(const std::set<std::int64_t>& times) {
  if (times.empty()) return "none";
  std::string joined;
  for (const std::int64_t time : times) {
    joined += (joined.empty() ? "" : ", ") + std::to_string(time);
  }
  return joined;
}

// Runs the hook once `items` items have been read, when that is its moment; the read waits.
void RunHookAt(const Options& options, std::int64_t items) {
  if (options.hook_at_item != items) return;
  const int status = std::system(options.hook.c_str());
  if (status != 0) {
    std::fprintf(stderr, "tarvo_readback: the hook failed (status %d): %s\n", status,
                 options.hook.c_str());
  }
}

// What one read of the archive gave.
struct ReadItems {
  std::set<std::int64_t> backups;  // the times of the archive's session items
  std::string tree;                // the asked backup's
  std::optional<AppBackup::PropertyBytes> json;
};

// The asked backup's items. The query's backup time only places a start path: every backup's
// items come back, told apart by the time in their uid.
ReadItems ReadTree(AppBackup::ArchiveSession& session, const Options& options) {
  AppBackup::ItemSelection selection;
  selection.Queries.emplace_back();
  ReadItems read;
  std::int64_t items = 0;
  RunHookAt(options, items);
  for (auto reader = session.SelectItems(selection); reader->IsValid(); reader->MoveNext()) {
    RunHookAt(options, ++items);
    const AppBackup::ItemUid uid = reader->GetUid();
    if (uid.item_type == AppBackup::kSessionItemType) read.backups.insert(uid.backup_time);
    if (uid.backup_time != options.backup_time) continue;
    read.tree += ConvertToUtf8(uid.name) + " type=" + std::to_string(uid.item_type) +
                 " rank=" + std::to_string(reader->GetRank()) + "\n";
    const std::unique_ptr<AppBackup::DataReader> data = reader->CreateDataReader();
    std::vector<std::uint32_t> ranks;
    data->GetAttributeRanks(ranks);
    for (const std::uint32_t rank : ranks) {
      if (rank >= AppBackup::kItemLayerRank) continue;  // the query's own, not stored
      AppBackup::PropertyMapHolder properties;
      data->ReadProperties(rank, properties);
      if (properties == nullptr) continue;
      for (const auto& [name, value] : *properties) {
        const std::string at = rank == reader->GetRank() ? "" : "@" + std::to_string(rank);
        read.tree += "  " + name + at + " = " + Render(value) + "\n";
        const auto* bytes = std::get_if<AppBackup::PropertyBytes>(&value);
        if (name == "JSON" && bytes != nullptr) read.json = *bytes;
      }
    }
  }
  return read;
}

// One read, whole: only the session's close tells that no save changed the archive meanwhile. A
// read that fails while a save changes what it reads fails in the words of what it met (a damaged
// database, a short read), which are not the cause: the close's words are.
ReadItems ReadOnce(AppBackup::ArchiveSessionFactory& factory, const Options& options) {
  AppBackup::ArchiveSessionOptions session_options;
  session_options.ArchiveVersion = AppBackup::CurrentArchiveVersion;  // as the snapshot writes
  session_options.Options = std::make_shared<AppBackup::PropertyMap>();
  std::shared_ptr<AppBackup::ArchiveSession> session =
      factory.CreateSessionOpener(session_options)->OpenArchiveSession(0);
  ReadItems read;
  try {
    read = ReadTree(*session, options);
  } catch (const Common::Error&) {
    try {
      session->Close();
    } catch (const Common::Error& closing) {
      if (closing.GetCode() == AppBackup::kArchiveChangedWhileReadErrorCode) throw;
    }
    throw;
  }
  session->Close();
  return read;
}

// Prints the backup's items; false, naming the backup times the archive holds, when there is no
// backup of that time (nothing is printed then).
bool PrintTree(const ReadItems& read, const Options& options) {
  if (read.backups.count(options.backup_time) == 0) {
    std::fprintf(stderr,
                 "tarvo_readback: no such backup: time %" PRId64
                 "; the archive holds backups of times %s\n",
                 options.backup_time, JoinTimes(read.backups).c_str());
    return false;
  }
  std::fputs(read.tree.c_str(), stdout);
  if (options.json.empty()) return true;
  if (!read.json) {
    std::fprintf(stderr, "tarvo_readback: no \"JSON\" property was read\n");
    return false;
  }
  return WriteBytes(options.json, *read.json);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) return 2;
  if (!std::filesystem::is_directory(options.archive)) {
    std::fprintf(stderr, "tarvo_readback: the archive directory %s does not exist\n",
                 options.archive.c_str());
    return 2;
  }
  session_testing::DirectoryHostArchive archive(options.archive);
  ReadItems read;
  try {
    auto factory = AppBackup::CreateArchiveSessionFactory(nullptr, &archive, u"readback");
    for (int attempt = 1;; ++attempt) {
      try {
        read = ReadOnce(*factory, options);
        break;
      } catch (const Common::Error& error) {
        // The place's refusal may come as the cause of the error of what opened the database.
        if (!ErrorChainHasCode(error, AppBackup::kArchiveChangedWhileReadErrorCode) ||
            attempt == kReadAttempts) {
          throw;
        }
        std::fprintf(stderr,
                     "tarvo_readback: the archive changed while it was read; reading it "
                     "again\n");
      }
    }
  } catch (const Common::Error& error) {
    std::fprintf(stderr, "tarvo_readback: %s\n", host::DescribeError(error).c_str());
    return 1;
  }
  return PrintTree(read, options) ? 0 : 1;
}
