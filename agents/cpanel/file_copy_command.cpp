#include "agents/cpanel/file_copy_command.h"

#include <array>
#include <memory>
#include <optional>

#include "agents/base/log.h"
#include "agents/base/signals.h"
#include "agents/fscopy/sync.h"

namespace agent::cpanel {
namespace {

constexpr char kArgumentsHelp[] =
    "Specify recovery Arguments as a JSON: base64 encoded or a plain string";

// Standard base64 (RFC 4648) with padding; line breaks are skipped. Nothing for other text.
std::optional<std::string> DecodeStdBase64(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (std::size_t i = 0; i < clean.size(); i += 4) {
    std::array<int, 4> v{};
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = clean[i + static_cast<std::size_t>(j)];
      if (c == '=') {
        // Padding only at the very end, in the last one or two places.
        if (i + 4 != clean.size() || j < 2) return std::nullopt;
        ++pad;
        v[static_cast<std::size_t>(j)] = 0;
        continue;
      }
      if (pad > 0) return std::nullopt;
      const auto at = kAlphabet.find(c);
      if (at == std::string_view::npos) return std::nullopt;
      v[static_cast<std::size_t>(j)] = static_cast<int>(at);
    }
    const int triple = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>((triple >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((triple >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(triple & 0xFF));
  }
  return out;
}

}  // namespace

void DecodeConfig(core::ConfigDecoder& d, FileCopyInput& c) { d.String("arguments", c.Arguments); }

base::Result<fscopy::Parameters> NewFileCopyConfig(std::string_view arguments) {
  base::LogDebug("received arguments: {}", arguments);
  std::string text;
  if (std::optional<std::string> decoded = DecodeStdBase64(arguments)) {
    text = std::move(*decoded);
  } else {
    base::LogWarn("Failed to base64 decode. Will proceed assuming plain text input");
    text = std::string(arguments);
  }
  auto params = fscopy::DecodeParameters(text);
  if (!params) return base::Wrap(params.error(), "unmarshal failed");
  return params;
}

base::Error RunFileCopy(const base::ContextPtr& ctx, base::FileSystem& fs,
                        const FileCopyInput& input) {
  auto params = NewFileCopyConfig(input.Arguments);
  if (!params) return params.error();
  return fscopy::Sync(ctx, fs, *params);
}

core::Command& NewFileCopyCommand(core::AgentCommand& root, base::FileSystem& fs) {
  core::Command& cmd = root.AddCommand("file-copy", "Copy files from one location to another");
  cmd.StringFlag("arguments", "{}", kArgumentsHelp);
  auto input = std::make_shared<FileCopyInput>();
  cmd.pre_run = [input](core::Command& c) { return core::InitConfig(c, *input, {}); };
  cmd.run = [input, &fs](core::Command&) {
    auto [ctx, stop] = base::NotifyContext(base::Context::Background());
    base::Error err = RunFileCopy(ctx, fs, *input);
    stop();
    return err;
  };
  return cmd;
}

}  // namespace agent::cpanel
