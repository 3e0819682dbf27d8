#pragma once
// Reads an event log back as one short line per event, so tests compare the sequence of events
// without restating the JSON around them.

#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace agent::core::testing {

// "action label" for each line of the event log at `path`, with " <error_code>" when it has one.
inline std::vector<std::string> EventSummaries(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const auto event = nlohmann::json::parse(line)["events"][0];
    std::string text = event["action"].get<std::string>() + " " + event["label"].get<std::string>();
    if (event.contains("error_code")) {
      text += " " + std::to_string(event["error_code"].get<std::int64_t>());
    }
    out.push_back(text);
  }
  return out;
}

}  // namespace agent::core::testing
