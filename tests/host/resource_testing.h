// Test fixtures for the plug-in's resources: catalogs made from the message table, resource
// archives packed with zip, and a fresh process that loads a copy of the plug-in.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <string>

#include "plugin/file/model/testing/file_testing.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"

namespace resource_testing {

inline constexpr const char* kMessageTexts[] = {
#define TARVO_MESSAGE(identifier, text) text,
#include "plugin/foundation/errors/message_table.inc"
#undef TARVO_MESSAGE
};
static_assert(std::size(kMessageTexts) == kMessageCount);

inline void PutWord(std::string& image, size_t at, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) image[at + i] = static_cast<char>(value >> (8 * i));
}

// A catalog of the message table's texts, each with `tag` put before it.
inline std::string MakeCatalog(const std::string& tag) {
  std::string image(kCatalogHeaderBytes + 4 * size_t{kMessageCount}, '\0');
  for (uint32_t k = 0; k < kMessageCount; ++k) {
    const size_t slot = kCatalogHeaderBytes + 4 * size_t{k};
    PutWord(image, slot, static_cast<uint32_t>(image.size() - slot));
    for (const char c : tag) image += std::string{c, '\0'};
    for (const char* c = kMessageTexts[k]; *c != 0; ++c) image += std::string{*c, '\0'};
    image += std::string(2, '\0');
  }
  PutWord(image, 0, static_cast<uint32_t>(image.size()));
  PutWord(image, 4, kCatalogFormatTag);
  return image;
}

inline void Run(const std::string& command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Packs `files` (archive name -> content) into the zip archive `archive`, deflated or stored.
inline void PackArchive(const std::string& archive, const std::map<std::string, std::string>& files,
                        bool stored = false) {
  file_testing::TempDir staging;
  std::string names;
  for (const auto& [name, content] : files) {
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos) Run("mkdir -p " + staging / name.substr(0, slash));
    file_testing::WriteFileBytes(staging / name, content);
    names += " " + name;
  }
  Run("rm -f " + archive + " && cd " + staging.path() + " && zip -q -X " + (stored ? "-0 " : "") +
      archive + names);
}

// An archive with a root catalog as the build makes it and the translated catalogs of `locales`,
// each tagged "[<prefix><locale>] ".
inline std::map<std::string, std::string> Translations(std::initializer_list<const char*> locales,
                                                       const std::string& prefix = "") {
  std::map<std::string, std::string> files = {{"locales", "en"}, {"tarvo_sorn.msg", ""}};
  for (const char* locale : locales) {
    files[std::string(locale) + "/tarvo_sorn.msg"] = MakeCatalog("[" + prefix + locale + "] ");
  }
  return files;
}

struct ProbeResult {
  std::string locales;
  std::string text;  // of the "Canceled." entry
};

// Runs the probe on `library` in a new process with LANG set to `lang` (null: unset); `wrapper`
// is a command that runs its arguments as a command, in some changed setting.
inline ProbeResult RunProbe(const std::string& library, const char* lang,
                            const std::string& wrapper = "") {
  std::string command = wrapper + " env -u LANG ";
  if (lang != nullptr) command += std::string("LANG='") + lang + "' ";
  command += std::string(TARVO_RESOURCE_PROBE) + " " + library;
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  char block[256];
  size_t count;
  while (pipe != nullptr && (count = fread(block, 1, sizeof(block), pipe)) > 0) {
    output.append(block, count);
  }
  EXPECT_EQ(pipe != nullptr ? pclose(pipe) : -1, 0) << command << "\n" << output;
  ProbeResult result;
  for (size_t start = 0, end; (end = output.find('\n', start)) != std::string::npos;
       start = end + 1) {
    const std::string line = output.substr(start, end - start);
    if (line.rfind("locales=", 0) == 0) result.locales = line.substr(8);
    if (line.rfind("text=", 0) == 0) result.text = line.substr(5);
  }
  return result;
}

// A copy of the plug-in's test twin (it exports the probe) in `directory`, so that a ".dat" file
// can lie beside it.
inline std::string CopyPlugin(const file_testing::TempDir& directory) {
  const std::string library = directory / "libtarvo_sorn.so";
  Run(std::string("cp ") + TARVO_PROBE_PLUGIN_PATH + " " + library);
  return library;
}

}  // namespace resource_testing
