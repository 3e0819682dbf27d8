/*
 * Builds the text of an option file in memory, then writes it to a newly created file whose life
 * is tied to the returned object. Create passes the values through QuoteOptionValue and tries
 * random names until one is free. From the moment the file exists an object owns its path, so a
 * failed write and a finished use both end in the same destructor.
 */
#include "agents/core/db/client_defaults_file.h"

#include <fmt/format.h>

#include <random>

#include "agents/base/log.h"

namespace agent::core {
namespace {

constexpr int kCreateAttempts = 16;

std::string RandomSuffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::string out;
  // sizeof kChars is 37 with the terminating NUL; less one, the index runs from 0 to 35 and a NUL
  // never lands in the name.
  for (int i = 0; i < 12; ++i) out += kChars[device() % (sizeof kChars - 1)];
  return out;
}

}  // namespace

std::string QuoteOptionValue(const std::string& value) {
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

base::Result<std::unique_ptr<ClientDefaultsFile>> ClientDefaultsFile::Create(
    base::FileSystem& fs, const std::string& dir, const DatabaseServer& server,
    const std::string& socket) {
  std::string text = "[client]\n";
  const std::pair<const char*, const std::string*> keys[] = {{"user", &server.user},
                                                             {"password", &server.password},
                                                             {"host", &server.host},
                                                             {"port", &server.port},
                                                             {"socket", &socket}};
  for (const auto& [key, value] : keys) {
    // A key written with an empty value would override the program's own default, so the key is
    // left out.
    if (!value->empty()) text += fmt::format("{}={}\n", key, QuoteOptionValue(*value));
  }
  base::Error last;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    const std::string path = fmt::format("{}/client-{}.cnf", dir, RandomSuffix());
    // The mode is given at creation, so the file is at no moment open to other users.
    auto file = fs.OpenFile(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!file) {
      last = file.error();
      // Only a taken name is worth another try; other errors, such as a missing directory, would
      // come back with the next name.
      if (base::Is(last, base::kExist)) continue;
      return last;
    }
    std::unique_ptr<ClientDefaultsFile> cnf(new ClientDefaultsFile(fs, path));
    base::Error err = (*file)->Write(text);
    // A write error may surface only at close, so the file counts as written only after both
    // succeed.
    if (!err) err = (*file)->Close();
    if (err) return err;  // the destructor removes the partial file
    return cnf;
  }
  return last;
}

ClientDefaultsFile::~ClientDefaultsFile() {
  if (base::Error err = fs_.Remove(path_)) base::LogWarn("{}", err.Message());
}

}  // namespace agent::core
