// Zip fixtures for tests, made at test time by Python's zipfile (and Info-ZIP `zip`), and a minimal
// 64-bit ELF image that carries an archive in its section ".zip".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace file_testing {

// Runs `script` under python3 with the output path as sys.argv[1] and returns the file it wrote.
// Inside the script, `zipfile` and `sys` are imported and `out` is sys.argv[1].
std::string MakeZipWithPython(const std::string& script);

// Runs a shell command in a fresh directory holding the files named in `inputs`; returns the
// bytes of `output` afterwards (empty when the command failed).
std::string RunInScratch(const std::vector<std::pair<std::string, std::string>>& inputs,
                         const std::string& command, const std::string& output);

struct ElfImageOptions {
  uint16_t entry_bytes = 64;        // e_shentsize
  uint16_t names_index = 1;         // e_shstrndx
  uint16_t entry_count = 3;         // e_shnum (the image has three headers)
  uint32_t zip_name = 11;           // sh_name of the ".zip" header
  uint64_t table_offset = 0;        // e_shoff; 0: where the table really is
  uint32_t trailing_bytes = 70000;  // zeros after everything: beyond the backward scan's reach
};

// header | archive | name table | section headers (null, ".shstrtab", ".zip") | trailing zeros.
std::string MakeElfImage(const std::string& archive, const ElfImageOptions& options = {});

// The offset of `archive` inside images of MakeElfImage.
inline constexpr uint64_t kElfImageArchiveOffset = 64;

}  // namespace file_testing
