// The hosting panels' snapshot objects. Inside the host's save of the logical structure they
// freeze the panel by running its agent beside the plug-in (`quill-agent` or `brisk-agent`, or
// cPanel's legacy scripts) and record the panel metadata; `Thaw`, a separate host call, lets the
// database go. Each freeze names its hold with an id of its own, and `Thaw` ends only that hold and
// deletes only the metadata file that freeze wrote: another backup of the same server may be
// saving under its own hold. A snapshot whose freeze made no hold thaws nothing. Commands block the
// calling host thread until they exit. A failed freeze or thaw is raised (0x3fd0002 quoting the
// agent's last output line, its fatal record and its log's path).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/hostcommon/error.h"
#include "plugin/addon/snapshot_base.h"

namespace TarvoBackup {

inline constexpr char16_t kWorkDirectory[] = u"/opt/Velmora";
// The agents' logs, in the work directory.
inline constexpr char kFreezeLogName[] = "freeze.log";
inline constexpr char kThawLogName[] = "thaw.log";
inline constexpr char kEventLogName[] = "events.log";
inline constexpr char16_t kCpanelAgentName[] = u"quill-agent";
inline constexpr char16_t kPleskAgentName[] = u"brisk-agent";
inline constexpr char16_t kCpanelPanelName[] = u"cPanel";
inline constexpr char16_t kPleskPanelName[] = u"Plesk";
inline constexpr char16_t kMetadataPath[] = u"/home/metadata.json";
// The agent's freeze ends its output with this and the path where its settings put the metadata
// archive.
inline constexpr char kAgentMetadataLine[] = "Metadata archive: ";

// Where the snapshot looks at its surroundings; tests replace them.
struct HostingEnvironment {
  std::function<std::u16string()> executable_path;  // empty: the running executable
  std::string openvz_info = "/proc/vz/veinfo";
  std::string openvz_stats = "/proc/vz/stats";
  std::function<std::string()> module_path;      // empty: the plug-in's own path
  std::u16string metadata_path = kMetadataPath;  // unless the agent's freeze names another
  std::u16string work_directory = kWorkDirectory;
  std::function<std::string()> new_hold_id;  // empty: 32 random hexadecimal digits
};

// The path the last metadata line of an agent's freeze `output` names, or `fallback`.
std::u16string AgentMetadataPath(const std::string& output, const std::u16string& fallback);

class SornHostingSnapshotAddon : public AppBackup::SornBase::SornSnapshotAddon {
 public:
  explicit SornHostingSnapshotAddon(AppBackup::SnapshotServices services = {},
                                    HostingEnvironment environment = {});

  void Thaw(AppAware::HostArgument argument) override;
  void FillApplicationProperties(std::shared_ptr<AppBackup::ItemWriter>& session_item) override;

  virtual std::u16string GetAgentName() const = 0;
  virtual std::u16string GetPanelName() const = 0;
  virtual void WriteMetadata(std::shared_ptr<AppBackup::ItemWriter>& session_item) = 0;

  // The file `name` beside the plug-in, in the plug-in path's own bytes.
  std::string GetFullPath(const std::u16string& name) const;
  // Inside the host's own service process ("vantor-bin" or "qmd") and not in an OpenVZ container.
  bool IsHostServiceProcess() const;

 protected:
  const HostingEnvironment& Environment() const { return environment_; }
  // Where this snapshot's freeze put the metadata archive.
  const std::u16string& MetadataPath() const { return metadata_path_; }

 private:
  bool IsLegacyMode() const;
  bool IsDebug() const;
  void FillApplicationPropertiesLegacyCpanel(AppBackup::ItemWriter& session_item);
  void FillApplicationPropertiesBinary(std::shared_ptr<AppBackup::ItemWriter>& session_item);
  std::string WorkFile(const char* name) const;
  std::string AgentCommand(const std::string& operation, const std::string& log) const;
  // Runs the agent's `operation` with its log in the work file `log_name`; a failure carries the
  // agent's fatal record and the log's path.
  Common::Error RunAgent(const std::string& operation, const char* log_name,
                         std::string& output) const;
  std::string NewHoldId() const;

  HostingEnvironment environment_;
  // The id of the hold this snapshot's freeze made; empty while it holds nothing.
  std::string hold_id_;
  std::u16string metadata_path_;
};

class SornCPanelSnapshotAddon : public SornHostingSnapshotAddon {
 public:
  using SornHostingSnapshotAddon::SornHostingSnapshotAddon;
  std::u16string GetAgentName() const override { return kCpanelAgentName; }
  std::u16string GetPanelName() const override { return kCpanelPanelName; }
  // The panel instance item with the metadata file and, under it, the account tree. A file that
  // cannot be read is raised, naming its path: the save would hold no panel at all. A file that
  // cannot be unpacked or parsed, or has no "accounts", is a warning; a malformed account is
  // raised.
  void WriteMetadata(std::shared_ptr<AppBackup::ItemWriter>& session_item) override;
};

class SornPleskSnapshotAddon : public SornHostingSnapshotAddon {
 public:
  using SornHostingSnapshotAddon::SornHostingSnapshotAddon;
  std::u16string GetAgentName() const override { return kPleskAgentName; }
  std::u16string GetPanelName() const override { return kPleskPanelName; }
  void WriteMetadata(std::shared_ptr<AppBackup::ItemWriter>&) override {}
};

// The panel instance item under `parent` (rank 1, type 4): "BackupMetadata", "Instance" and
// "JSON" from the metadata file, whose bytes come back in `content`; returned open. A file that
// cannot be read is raised (0x3fd0002 naming the path, the read error its cause) before anything
// is written.
std::shared_ptr<AppBackup::ItemWriter> WritePanelInstance(AppBackup::ItemWriter& parent,
                                                          const std::u16string& panel_name,
                                                          const std::u16string& metadata_path,
                                                          std::int64_t backup_time,
                                                          std::string& content);

// `text` as one shell word: as it is when every byte is in [A-Za-z0-9_./+-], else single-quoted.
std::string QuoteForShell(const std::string& text);

}  // namespace TarvoBackup
