// libFuzzer target: any bytes read as an item header, a bunch meta record or a meta stream's
// footer (the first byte chooses, and whether a file or memory is read) either decode or raise
// a Common::Error; any other exception or a crash is a finding.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/hostcommon/error.h"
#include "plugin/file/model/file_object.h"
#include "plugin/file/scratch/memory_file.h"
#include "plugin/storage/incremental/records.h"

namespace {

std::unique_ptr<ri_file> FileOver(const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<Common::MemoryFile> file = CreateMemoryFile();
  std::uint32_t done = 0;
  file->Write(data, static_cast<std::uint32_t>(size), &done);
  file->Seek(0);
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace AppBackup::Incremental;
  if (size == 0) return 0;
  const std::uint8_t choice = data[0];
  ++data;
  --size;
  try {
    BunchMeta meta;
    BunchFooter footer;
    switch (choice % 5) {
      case 0:
        ReadItemHeader(data, size);
        break;
      case 1:
        ReadItemHeader(*FileOver(data, size));
        break;
      case 2:
        ReadBunchMeta(data, size, meta);
        break;
      case 3:
        ReadBunchMeta(*FileOver(data, size), meta);
        break;
      default:
        ReadBunchFooter(*FileOver(data, size), footer);
        break;
    }
  } catch (const Common::Error&) {
  }
  return 0;
}
