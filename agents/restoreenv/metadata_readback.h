#pragma once
// Reading the metadata document back from the copy of the metadata archive inside a mounted
// backup: either the gzip-compressed tar archive the freeze wrote (its member is streamed into
// the JSON parser through an in-memory pipe, never unpacked to disk) or a plain JSON file. The
// first JSON value is used; whatever follows it is read and ignored. The caller's `decode` turns
// the parsed document into its panel's record, on the calling thread.

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/exec/stream.h"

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
// `decode`. Empty input gives "EOF", input cut inside the value "unexpected EOF".
base::Error DecodeJsonStream(exec::Reader& source, const JsonDecoder& decode);

}  // namespace agent::restoreenv
