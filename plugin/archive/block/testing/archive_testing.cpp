/*
 * Helpers that tests call directly, sharing no state except the packing hook. The delay object
 * installs that hook in `ArchiveApi` on construction and clears it on destruction, so it must live
 * as long as the packing it disturbs. The block walk passes its bytes through a temporary file to
 * a Python child process and collects the exit code and text.
 */
#include "plugin/archive/block/testing/archive_testing.h"

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "plugin/archive/block/key_value_storage.h"
#include "plugin/archive/block/stream_writer.h"

namespace archive_testing {

RandomPackingDelays::RandomPackingDelays(uint32_t max_milliseconds, uint32_t seed) {
  // The generator and its mutex are shared with the hook, which runs after this constructor has
  // returned.
  auto random = std::make_shared<std::pair<std::mutex, std::mt19937>>();
  random->second.seed(seed);
  ArchiveApi::TEST_SetPackingHook([random, max_milliseconds](ArchiveApi::OutputCompressionUnit&) {
    uint32_t delay = 0;
    {
      std::lock_guard lock(random->first);
      delay = std::uniform_int_distribution<uint32_t>(0, max_milliseconds)(random->second);
    }
    // Sleeping happens outside the lock, so one waiting unit does not hold up another's draw.
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  });
}

RandomPackingDelays::~RandomPackingDelays() { ArchiveApi::TEST_SetPackingHook(nullptr); }

// An `exit_code` of -1 means that there was no temporary file, no pipe, or no normal exit of the
// child.
BlockWalk RunBlockWalk(const std::string& bytes, const std::string& arguments) {
  char path[] = "/tmp/tarvo-blockwalk-XXXXXX";
  const int descriptor = mkstemp(path);
  if (descriptor < 0) return {-1, "cannot make a temporary file"};
  close(descriptor);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the script opens it.
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  const std::string command =
      std::string("python3 ") + TARVO_BLOCKWALK_SCRIPT + " " + arguments + " " + path + " 2>&1";
  BlockWalk walk{-1, {}};
  if (FILE* pipe = popen(command.c_str(), "r")) {
    std::array<char, 4096> chunk;
    size_t count = 0;
    while ((count = fread(chunk.data(), 1, chunk.size(), pipe)) > 0)
      walk.output.append(chunk.data(), count);
    const int status = pclose(pipe);
    walk.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  unlink(path);
  return walk;
}

std::string RandomBytes(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  std::mt19937 random(seed);
  for (char& byte : bytes) byte = static_cast<char>(random() % 251);
  return bytes;
}

std::string Hex(const std::string& bytes) {
  std::string text;
  // The unsigned type keeps both indexes within 0 to 15: 0xA7 gives 10 and 7, hence "a7".
  for (unsigned char byte : bytes) {
    text += "0123456789abcdef"[byte >> 4];
    text += "0123456789abcdef"[byte & 15];
  }
  return text;
}

std::string Md5Digest(const std::string& bytes) {
  const ArchiveApi::KeyTypes::Key key =
      ArchiveApi::DigestKey(ArchiveApi::KeyTypes::Value(bytes.begin(), bytes.end()));
  return std::string(key.begin(), key.end());
}

uint64_t NumberParameter(const Common::Error& error, const char* name) {
  const ErrorRecord* record = error.GetRecord();
  return record->operations->GetNumberParameter(record, name);
}

}  // namespace archive_testing
