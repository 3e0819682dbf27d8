// libFuzzer target: any bytes read as a metadata stream (every session loaded, merged and
// touched) and as a data stream (every unit probed and read), and the same over the test fixtures
// with the input laid over them, so the checked headers that random bytes rarely pass still see
// damage behind them. Only engine errors may come out; nothing may read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "plugin/archive/block/input_stream_manager.h"
#include "plugin/archive/testing/session_fixtures.h"
#include "plugin/file/model/file_object.h"

namespace {

void ReadAsMetadata(const std::string& bytes) {
  try {
    archive_testing::ReadWholeMetadata(bytes);
  } catch (const Common::Error&) {
  }
}

void ReadAsData(const std::string& bytes) {
  buf_ifile<char> file(bytes.data(), static_cast<uint32_t>(bytes.size()));
  ArchiveApi::InputStreamManager manager(file, false, 1 << 20, nullptr);
  for (uint64_t offset = 0; offset < bytes.size(); offset += 16) {
    for (const auto check : {ArchiveApi::UnitCheck::kQuick, ArchiveApi::UnitCheck::kTrailer,
                             ArchiveApi::UnitCheck::kFull}) {
      try {
        manager.ProbeUnit(offset, check);
        char buffer[256];
        manager.ReadAt(offset, 0, buffer, sizeof buffer);
      } catch (const Common::Error&) {
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  ReadAsMetadata(input);
  ReadAsData(input);
  if (size < 2) return 0;
  static const std::vector<std::string> fixtures = archive_testing::SessionFixtures();
  std::string laid = fixtures[data[0] % fixtures.size()];
  const size_t start = data[1] * laid.size() / 256;
  for (size_t i = 2; i < size && start + i - 2 < laid.size(); ++i) laid[start + i - 2] ^= data[i];
  ReadAsMetadata(laid);
  return 0;
}
