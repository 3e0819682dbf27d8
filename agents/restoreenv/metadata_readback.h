#pragma once
// Reading the metadata document back from the copy of the metadata archive inside a mounted
// backup: either the gzip-compressed tar archive the freeze wrote (its member is streamed into
// the JSON parser through an in-memory pipe, never unpacked to disk) or a plain JSON file. The
// first JSON value is used; whatever follows it is read and ignored. The caller's `decode` turns
// the parsed document into its panel's record, on the calling thread.

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/base/result.h"
#include "agents/exec/stream.h"
#include "agents/ovra/event_logger.h"

namespace agent::restoreenv {

// Fills the caller's record from the document; its error counts as a decoding error.
using JsonDecoder = std::function<base::Error(const nlohmann::json&)>;

// Sniffs the file's first two bytes: the gzip magic goes through ReadFileFromArchiveWithPipe,
// anything else is decoded as plain JSON (its error returned unchanged). An empty file fails
// with "EOF".
base::Error LoadMetaFileFromArchive(base::FileSystem& fs, const std::string& member,
                                    const std::string& path, const JsonDecoder& decode);

// Decodes the member named exactly `member` of the gzip-compressed tar stream in `source`,
// which a feeding thread unpacks while this thread parses. Errors: "metadata decoding failed: %w"
// (no member gives "EOF") and "archive reading failed: %w", joined in that order.
base::Error ReadFileFromArchiveWithPipe(exec::Reader& source, const std::string& member,
                                        const JsonDecoder& decode);

// Parses the first JSON value of `source`, reads the rest to its end and hands the value to
// `decode`. Empty input gives "EOF", input cut inside the value "unexpected EOF", an object that
// names a member twice "invalid JSON: duplicate key \"<key>\"".
base::Error DecodeJsonStream(exec::Reader& source, const JsonDecoder& decode);

// A restore's first step: LoadMetaFileFromArchive inside the event "restore"/"read_metadata"
// under the panel's `code`. A failure is "loadMetaFileFromArchive(<path>) failed with <cause>",
// its text carried whole.
base::Error ReadBackupMetadata(ovra::EventLogger& events, std::int64_t code, base::FileSystem& fs,
                               const std::string& member, const std::string& path,
                               const JsonDecoder& decode);

// ReadBackupMetadata into the panel's record, made from the document by `unmarshal`.
template <typename Record>
base::Result<Record> ReadBackupMetadata(ovra::EventLogger& events, std::int64_t code,
                                        base::FileSystem& fs, const std::string& member,
                                        const std::string& path,
                                        base::Result<Record> (*unmarshal)(const nlohmann::json&)) {
  Record record;
  base::Error err =
      ReadBackupMetadata(events, code, fs, member, path, [&](const nlohmann::json& doc) {
        auto decoded = unmarshal(doc);
        if (!decoded) return decoded.error();
        record = std::move(*decoded);
        return base::Error();
      });
  if (err) return err;
  return record;
}

}  // namespace agent::restoreenv
