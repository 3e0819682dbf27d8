// libFuzzer target: any bytes either open as a zip directory (every entry then read to its end) or
// are refused; the locator alone is run over them too. Nothing may read out of bounds.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "plugin/file/zip/zip_directory.h"
#include "plugin/file/zip/zip_location.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto length = static_cast<uint32_t>(size);
  buf_ifile<unsigned char> bytes(data, length);
  Common::Error error;
  SearchCentralDirInElf(bytes, error);

  auto directory = OpenZipDirectory(std::make_unique<buf_ifile<unsigned char>>(data, length));
  if (directory == nullptr) return 0;
  std::unique_ptr<i_dir::iterator> it(directory->GetIterator());
  for (int entries = 0; it != nullptr && !it->HasError() && entries < 64; ++entries) {
    std::unique_ptr<si_file> entry(directory->OpenI(it.get(), false));
    uint8_t buffer[4096];
    for (uint32_t done = 1; entry != nullptr && done != 0;)
      entry->Read(buffer, sizeof buffer, &done);
    std::unique_ptr<i_dir::iterator> found(directory->GetIterator(it->GetName()));
    it->Next();
  }
  return 0;
}
