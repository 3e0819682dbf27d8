// The examples of agents/RESTORE-REQUEST.md go through the agents' own request decoders, so the
// document cannot drift from what the agents take.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agents/cpanel/restore_request.h"
#include "agents/plesk/restore_request.h"

namespace {

struct Example {
  std::string agent;  // the word after "json" on the opening fence
  std::string text;
  int line = 0;  // of the opening fence
};

// Every block fenced as "```json <agent>".
std::vector<Example> Examples(const std::string& path) {
  std::ifstream in(path);
  std::vector<Example> found;
  Example* open = nullptr;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (open != nullptr) {
      if (line == "```") {
        open = nullptr;
      } else {
        open->text += line + "\n";
      }
      continue;
    }
    if (line.starts_with("```json ")) {
      found.push_back({line.substr(8), "", number});
      open = &found.back();
    }
  }
  return found;
}

TEST(RestoreRequestDocument, EveryExampleDecodesForItsAgent) {
  const std::vector<Example> examples = Examples(TARVO_SOURCE_DIR "/agents/RESTORE-REQUEST.md");
  bool quill = false;
  bool brisk = false;
  for (const Example& e : examples) {
    SCOPED_TRACE("line " + std::to_string(e.line) + ": " + e.agent);
    if (e.agent == "quill-agent") {
      quill = true;
      auto request = agent::cpanel::UnmarshalRestoreRequest(e.text);
      EXPECT_TRUE(request.ok()) << request.error().Message();
    } else if (e.agent == "brisk-agent") {
      brisk = true;
      auto request = agent::plesk::UnmarshalRestoreRequest(e.text);
      EXPECT_TRUE(request.ok()) << request.error().Message();
    } else {
      ADD_FAILURE() << "an example for no agent";
    }
  }
  EXPECT_TRUE(quill) << "no example for quill-agent";
  EXPECT_TRUE(brisk) << "no example for brisk-agent";
}

}  // namespace
