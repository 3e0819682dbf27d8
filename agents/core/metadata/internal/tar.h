#pragma once
// A POSIX ustar writer and reader, compatible with standard tar tools. The writer puts a pax
// extended header before a member whose name or size does not fit the ustar fields. Not
// thread-safe.
//
// Header block (512 bytes), as written:
// | offset | size | field    | written as                                     |
// |--------|------|----------|------------------------------------------------|
// | 0      | 100  | name     | name (suffix part when split with prefix)      |
// | 100    | 8    | mode     | 7 octal digits, NUL                            |
// | 108    | 8    | uid      | 7 octal digits, NUL                            |
// | 116    | 8    | gid      | 7 octal digits, NUL                            |
// | 124    | 12   | size     | 11 octal digits, NUL                           |
// | 136    | 12   | mtime    | 11 octal digits, NUL (seconds since the epoch) |
// | 148    | 8    | chksum   | 6 octal digits, NUL, blank                     |
// | 156    | 1    | typeflag | '0' regular file, 'x' pax header               |
// | 257    | 6    | magic    | "ustar\0"                                      |
// | 263    | 2    | version  | "00"                                           |
// | 329    | 8    | devmajor | 7 octal digits, NUL                            |
// | 337    | 8    | devminor | 7 octal digits, NUL                            |
// | 345    | 155  | prefix   | leading directories of a long name             |
// Owner and group names stay empty. Data follows in 512-byte blocks, zero-padded; the archive
// ends with two zero blocks.

#include <cstdint>
#include <optional>
#include <string>

#include "agents/base/error.h"
#include "agents/base/result.h"
#include "agents/exec/stream.h"

namespace agent::core::internal {

struct TarHeader {
  std::string name;
  char typeflag = '0';
  std::uint32_t mode = 0600;
  std::int64_t size = 0;
  std::int64_t mtime = 0;  // seconds since the epoch
};

class TarWriter {
 public:
  explicit TarWriter(exec::Writer& out) : out_(out) {}
  // Writes a regular-file member; the first failure sticks.
  base::Error AddFile(const std::string& name, std::string_view data, std::int64_t mtime);
  // Writes the end-of-archive blocks. Idempotent.
  base::Error Close();

 private:
  base::Error WriteHeader(const TarHeader& header);
  base::Error WriteBlocks(std::string_view data);

  exec::Writer& out_;
  base::Error err_;
  bool closed_ = false;
};

class TarReader {
 public:
  explicit TarReader(exec::Reader& in) : in_(in) {}
  // The next member's header; nullopt at the end of the archive.
  base::Result<std::optional<TarHeader>> Next();
  // Copies the current member's data to `out`.
  base::Error CopyData(exec::Writer& out);

 private:
  base::Error ReadFull(char* buf, std::size_t size);
  base::Error Skip();

  exec::Reader& in_;
  std::int64_t remaining_ = 0;  // data bytes of the current member not yet read
  std::int64_t padding_ = 0;    // zero bytes after them
};

}  // namespace agent::core::internal
