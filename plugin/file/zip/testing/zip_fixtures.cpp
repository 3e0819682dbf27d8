/*
 * Produces archives by running outside commands in a temporary directory, and wraps an archive
 * into an ELF image assembled byte by byte. `MakeZipWithPython` is a thin layer over
 * `RunInScratch`, and its result can go straight into `MakeElfImage`.
 */
#include "plugin/file/zip/testing/zip_fixtures.h"

#include <cstdlib>
#include <cstring>

#include "plugin/file/model/testing/file_testing.h"

namespace file_testing {
namespace {

void StoreLittleEndian(std::string& bytes, size_t at, uint64_t value, int width) {
  // The lowest byte goes first: 0x1234 with width 2 is stored as 0x34, 0x12. The string must
  // already be long enough.
  for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

std::string Quote(const std::string& text) {
  std::string quoted = "'";
  // Nothing can be escaped inside single quotes, so a quote closes them, adds an escaped quote and
  // opens them again: a'b becomes 'a'\''b'.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

std::string RunInScratch(const std::vector<std::pair<std::string, std::string>>& inputs,
                         const std::string& command, const std::string& output) {
  TempDir scratch;
  for (const auto& [name, content] : inputs) WriteFileBytes(scratch / name, content);
  const std::string line = "cd " + Quote(scratch.path()) + " && " + command;
  if (std::system(line.c_str()) != 0) return {};
  return ReadFileBytes(scratch / output);
}

std::string MakeZipWithPython(const std::string& script) {
  const std::string program = "import sys, zipfile\nout = sys.argv[1]\n" + script;
  return RunInScratch({{"make.py", program}}, "python3 make.py out.zip", "out.zip");
}

std::string MakeElfImage(const std::string& archive, const ElfImageOptions& options) {
  static constexpr char kNames[] = "\0.shstrtab\0.zip";  // ".shstrtab" at 1, ".zip" at 11
  const uint64_t names_offset = kElfImageArchiveOffset + archive.size();
  // `sizeof` includes the final zero, so the names take 16 bytes: an archive of 100 bytes puts
  // them at 164 and the section headers at 180.
  const uint64_t table_offset = names_offset + sizeof kNames;
  std::string image(64, '\0');
  image[0] = 0x7F;
  image[1] = 'E';
  image[2] = 'L';
  image[3] = 'F';
  image[4] = 2;  // 64-bit
  image[5] = 1;  // little-endian
  image[6] = 1;
  StoreLittleEndian(image, 20, 1, 4);  // e_version
  // An offset given in the options is written as it is, while the table itself stays in its place.
  StoreLittleEndian(image, 40, options.table_offset != 0 ? options.table_offset : table_offset, 8);
  StoreLittleEndian(image, 52, 64, 2);  // e_ehsize
  StoreLittleEndian(image, 58, options.entry_bytes, 2);
  StoreLittleEndian(image, 60, options.entry_count, 2);
  StoreLittleEndian(image, 62, options.names_index, 2);
  image += archive;
  image.append(kNames, sizeof kNames);

  // The first header stays all zeros; the other two start at 64 and 128 within the table.
  std::string table(3 * 64, '\0');
  StoreLittleEndian(table, 64 + 0, 1, 4);
  StoreLittleEndian(table, 64 + 24, names_offset, 8);
  StoreLittleEndian(table, 64 + 32, sizeof kNames, 8);
  StoreLittleEndian(table, 128 + 0, options.zip_name, 4);
  StoreLittleEndian(table, 128 + 24, kElfImageArchiveOffset, 8);
  StoreLittleEndian(table, 128 + 32, archive.size(), 8);
  image += table;
  image.append(options.trailing_bytes, '\0');
  return image;
}

}  // namespace file_testing
