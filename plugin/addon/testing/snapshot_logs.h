// Test support: what a snapshot's operation left in the host's logs, taken from the logging
// stand-in. The runner's own lines are turned into the commands it ran; the rest of the default
// log is kept as "<level> <text>".
#pragma once

#include <string>
#include <vector>

#include "platform/skrivo/skrivo.h"
#include "plugin/foundation/errors/utf8.h"

namespace AppBackup::testing {

struct SnapshotLogs {
  std::vector<std::string> lines;     // the default log, the runner's lines left out
  std::vector<std::string> commands;  // every command the runner ran, in order
  std::vector<skrivo::TraceRecord> errors;

  static SnapshotLogs Take() {
    SnapshotLogs taken;
    static const std::string kRan = "Command `";
    static const std::string kRanEnd = "` was run successfully.";
    for (const skrivo::LogRecord& record : skrivo::TakeLogRecords()) {
      if (!record.log_name.empty()) continue;
      const size_t end = record.text.rfind(kRanEnd);
      if (record.text.starts_with(kRan) && end != std::string::npos) {
        taken.commands.push_back(record.text.substr(kRan.size(), end - kRan.size()));
      } else {
        taken.lines.push_back(std::to_string(record.level) + " " + record.text);
      }
    }
    static const std::string kFailed = "Command '";
    static const std::string kFailedEnd = "' has failed with exit code";
    for (skrivo::TraceRecord& record : skrivo::TakeTraceRecords()) {
      if (record.kind != skrivo::TraceKind::kError) continue;
      const std::string text = record.texts.empty() ? "" : ConvertToUtf8(record.texts[0]);
      const size_t end = text.rfind(kFailedEnd);
      // The runner traces its failure once at level 3; other error traces are kept.
      if (record.level == 3 && text.starts_with(kFailed) && end != std::string::npos) {
        taken.commands.push_back(text.substr(kFailed.size(), end - kFailed.size()));
        continue;
      }
      taken.errors.push_back(std::move(record));
    }
    return taken;
  }
};

}  // namespace AppBackup::testing
