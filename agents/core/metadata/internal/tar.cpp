/*
 * Writes and reads tar streams block by block, without seeking. AddFile emits an optional pax
 * header, the member's header block and its padded data, and Close adds the end marker. When
 * reading, Next comes first: it skips what is left of the previous member, folds extension headers
 * into the next ordinary one and leaves the data to CopyData. The reader's methods share
 * remaining_ and padding_, which must match the stream's position, or the next header is read from
 * the wrong place.
 */
#include "agents/core/metadata/internal/tar.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace agent::core::internal {
namespace {

constexpr std::size_t kBlockBytes = 512;
constexpr std::size_t kNameBytes = 100;
constexpr std::size_t kPrefixBytes = 155;
constexpr std::int64_t kMaxOctalSize = 077777777777;  // 11 octal digits

using Block = std::array<char, kBlockBytes>;

// Adds no terminator: a string that fills the field has no NUL, and a shorter one relies on the
// block being zeroed beforehand.
void PutString(Block& b, std::size_t off, std::size_t len, std::string_view s) {
  std::memcpy(b.data() + off, s.data(), std::min(len, s.size()));
}

// Zero-padded octal digits filling all but the field's last byte, which stays NUL.
void PutOctal(Block& b, std::size_t off, std::size_t len, std::int64_t value) {
  const std::string digits = fmt::format("{:0{}o}", value, len - 1);
  PutString(b, off, len - 1, digits);
}

bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Splits a long name into prefix and name at a "/", when both parts fit.
bool SplitUstarPath(std::string_view name, std::string& prefix, std::string& suffix) {
  if (name.size() <= kNameBytes) {
    suffix = std::string(name);
    return true;
  }
  // The last "/" at or before index 156 leaves the shortest suffix. A name of 120 letters, "/" and
  // 90 more splits into 120 and 90 bytes; without a usable "/" the result is false and WriteHeader
  // adds a pax record.
  std::size_t i = std::min(name.size() - 1, kPrefixBytes + 1);
  while (i > 0 && name[i] != '/') --i;
  if (i == 0 || i > kPrefixBytes || name.size() - i - 1 > kNameBytes || name.size() - i - 1 == 0) {
    return false;
  }
  prefix = std::string(name.substr(0, i));
  suffix = std::string(name.substr(i + 1));
  return true;
}

// One pax record "<len> <key>=<value>\n", where <len> counts the whole record.
std::string PaxRecord(std::string_view key, std::string_view value) {
  const std::size_t base = key.size() + value.size() + 3;  // blank, "=", newline
  // The length includes its own digits, and adding them can lengthen it: base 98 plus 2 digits
  // gives 100, which has 3 digits, so the record is 101 bytes long.
  std::size_t len = base + std::to_string(base).size();
  if (std::to_string(len).size() + base != len) len = base + std::to_string(len).size();
  return fmt::format("{} {}={}\n", len, key, value);
}

Block Encode(const TarHeader& h, const std::string& prefix, const std::string& name) {
  Block b{};
  PutString(b, 0, kNameBytes, name);
  PutOctal(b, 100, 8, h.mode);
  PutOctal(b, 108, 8, 0);
  PutOctal(b, 116, 8, 0);
  // A larger size would not fit the 11 digits; WriteHeader has then already put the true one in a
  // pax record.
  PutOctal(b, 124, 12, std::min(h.size, kMaxOctalSize));
  PutOctal(b, 136, 12, h.mtime);
  b[156] = h.typeflag;
  PutString(b, 257, 6, std::string_view("ustar\0", 6));
  PutString(b, 263, 2, "00");
  PutOctal(b, 329, 8, 0);
  PutOctal(b, 337, 8, 0);
  PutString(b, 345, kPrefixBytes, prefix);
  // The checksum is the sum of all bytes with its own field taken as blanks, so it comes after
  // every other field is set. It is at most 512 * 255 = 130560, which fits six octal digits.
  std::memset(b.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (char c : b) sum += static_cast<unsigned char>(c);
  PutString(b, 148, 7, fmt::format("{:06o}", sum));
  b[154] = '\0';
  b[155] = ' ';
  return b;
}

base::Result<std::int64_t> ParseNumeric(const char* field, std::size_t len) {
  if (len > 0 && (static_cast<unsigned char>(field[0]) & 0x80) != 0) {
    // base-256: big-endian two's complement with the top bit as marker
    std::int64_t v = static_cast<unsigned char>(field[0]) & 0x7f;
    for (std::size_t i = 1; i < len; ++i) v = (v << 8) | static_cast<unsigned char>(field[i]);
    return v;
  }
  // Leading blanks and NULs are skipped and the number ends at the next one; a field with nothing
  // else counts as 0. "0000600" gives 384, and a digit 8 or 9 is an error.
  std::string_view s(field, len);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\0')) s.remove_prefix(1);
  const std::size_t end = s.find_first_of(std::string_view(" \0", 2));
  s = s.substr(0, end);
  if (s.empty()) return std::int64_t{0};
  std::int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 8);
  if (ec != std::errc() || ptr != s.data() + s.size()) {
    return base::NewError("archive/tar: invalid tar header");
  }
  return v;
}

// A field filled to its last byte has no NUL, hence the bounded search.
std::string CString(const char* field, std::size_t len) {
  return std::string(field, strnlen(field, len));
}

}  // namespace

base::Error TarWriter::WriteBlocks(std::string_view data) {
  if (auto n = out_.Write(data); !n) return n.error();
  // The outer modulo turns 512 into 0 for data that ends on a block: 130 bytes get 382 of padding,
  // 1024 get none.
  const std::size_t pad = (kBlockBytes - data.size() % kBlockBytes) % kBlockBytes;
  if (pad > 0) {
    static const Block kZero{};
    if (auto n = out_.Write(std::string_view(kZero.data(), pad)); !n) return n.error();
  }
  return {};
}

base::Error TarWriter::WriteHeader(const TarHeader& header) {
  std::string prefix;
  std::string name;
  std::string pax;
  if (!IsAscii(header.name) || !SplitUstarPath(header.name, prefix, name)) {
    // The pax record carries the full name; the cut one in the ustar field only serves readers
    // that ignore pax.
    pax += PaxRecord("path", header.name);
    prefix.clear();
    name = header.name.substr(0, std::min(header.name.size(), kNameBytes));
  }
  if (header.size > kMaxOctalSize) pax += PaxRecord("size", std::to_string(header.size));
  if (!pax.empty()) {
    TarHeader ext;
    // The literal takes 13 bytes, so with 87 of the name the result fits the 100-byte field.
    ext.name = "PaxHeaders.0/" + name.substr(0, kNameBytes - 13);
    ext.typeflag = 'x';
    ext.mode = 0600;
    ext.size = static_cast<std::int64_t>(pax.size());
    ext.mtime = header.mtime;
    const Block b = Encode(ext, "", ext.name);
    if (auto n = out_.Write(std::string_view(b.data(), b.size())); !n) return n.error();
    if (base::Error err = WriteBlocks(pax)) return err;
  }
  const Block b = Encode(header, prefix, name);
  if (auto n = out_.Write(std::string_view(b.data(), b.size())); !n) return n.error();
  return {};
}

base::Error TarWriter::AddFile(const std::string& name, std::string_view data, std::int64_t mtime) {
  // After a failed write the stream may end inside a member, so err_ stops every later write, the
  // end blocks included.
  if (err_) return err_;
  if (closed_) return base::NewError("archive/tar: write after close");
  TarHeader header;
  header.name = name;
  header.size = static_cast<std::int64_t>(data.size());
  header.mtime = mtime;
  if ((err_ = WriteHeader(header))) return err_;
  err_ = WriteBlocks(data);
  return err_;
}

base::Error TarWriter::Close() {
  if (closed_) return err_;
  closed_ = true;
  if (err_) return err_;
  static const std::array<char, 2 * kBlockBytes> kEnd{};
  if (auto n = out_.Write(std::string_view(kEnd.data(), kEnd.size())); !n) err_ = n.error();
  return err_;
}

// Repeats short reads until the buffer is full. "EOF" means that not one byte came, "unexpected
// EOF" that the stream ended part-way; callers already inside a member turn the first into the
// second.
base::Error TarReader::ReadFull(char* buf, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    auto n = in_.Read(std::span<char>(buf + got, size - got));
    if (!n) return n.error();
    if (*n == 0) return base::NewError(got == 0 ? "EOF" : "unexpected EOF");
    got += *n;
  }
  return {};
}

// Drops unread data and padding, so that the stream stands at a header block; after a complete
// CopyData only the padding is left.
base::Error TarReader::Skip() {
  std::array<char, 32 * 1024> buf;
  std::int64_t left = remaining_ + padding_;
  while (left > 0) {
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::int64_t>(left, buf.size()));
    if (base::Error err = ReadFull(buf.data(), chunk)) {
      return err.Message() == "EOF" ? base::NewError("unexpected EOF") : err;
    }
    left -= static_cast<std::int64_t>(chunk);
  }
  remaining_ = padding_ = 0;
  return {};
}

base::Result<std::optional<TarHeader>> TarReader::Next() {
  if (base::Error err = Skip()) return err;
  std::string pax_path;
  std::optional<std::int64_t> pax_size;
  for (;;) {
    Block b;
    if (base::Error err = ReadFull(b.data(), b.size())) {
      // A stream that stops between members without end blocks also counts as ended.
      if (err.Message() == "EOF") return std::optional<TarHeader>();
      return err;
    }
    if (std::all_of(b.begin(), b.end(), [](char c) { return c == 0; })) {
      return std::optional<TarHeader>();  // end-of-archive block
    }
    unsigned sum = 0;
    for (std::size_t i = 0; i < b.size(); ++i) {
      sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(b[i]);
    }
    auto stored = ParseNumeric(b.data() + 148, 8);
    if (!stored || static_cast<unsigned>(*stored) != sum) {
      return base::NewError("archive/tar: invalid tar header");
    }
    TarHeader h;
    h.typeflag = b[156] == '\0' ? '0' : b[156];
    auto size = ParseNumeric(b.data() + 124, 12);
    auto mtime = ParseNumeric(b.data() + 136, 12);
    auto mode = ParseNumeric(b.data() + 100, 8);
    if (!size || !mtime || !mode || *size < 0)
      return base::NewError("archive/tar: invalid tar header");
    h.size = *size;
    h.mtime = *mtime;
    h.mode = static_cast<std::uint32_t>(*mode);
    h.name = CString(b.data(), kNameBytes);
    // Five letters are compared, so both the POSIX and the GNU form of the magic match.
    if (std::string_view(b.data() + 257, 5) == "ustar") {
      const std::string prefix = CString(b.data() + 345, kPrefixBytes);
      if (!prefix.empty()) h.name = prefix + "/" + h.name;
    }
    remaining_ = h.size;
    padding_ = (kBlockBytes - h.size % kBlockBytes) % kBlockBytes;

    // 'x' is a pax header for the next member, 'g' a global one, whose body is read and ignored,
    // and 'L' a GNU long name.
    if (h.typeflag == 'x' || h.typeflag == 'g' || h.typeflag == 'L') {
      // The limit of 1 MiB comes before the allocation, as the size is whatever the header says.
      if (h.size > (1 << 20)) return base::NewError("archive/tar: header too large");
      std::string body(static_cast<std::size_t>(h.size), '\0');
      if (base::Error err = ReadFull(body.data(), body.size()))
        return base::NewError("unexpected EOF");
      // The body is already read, so Skip has only its padding to pass.
      remaining_ = 0;
      if (base::Error err = Skip()) return err;
      if (h.typeflag == 'L') {
        pax_path = body.substr(0, body.find('\0'));
      } else if (h.typeflag == 'x') {
        std::string_view rest = body;
        while (!rest.empty()) {
          const std::size_t blank = rest.find(' ');
          std::size_t len = 0;
          // The length covers the whole record, so it must reach past the blank and stay within
          // the body; the first also keeps the subtraction below from wrapping. "14 path=a.txt\n"
          // has its blank at 2, which leaves 14 - 2 - 2 = 10 bytes: "path=a.txt".
          if (blank == std::string_view::npos ||
              std::from_chars(rest.data(), rest.data() + blank, len).ec != std::errc() ||
              len <= blank + 1 || len > rest.size()) {
            return base::NewError("archive/tar: invalid tar header");
          }
          std::string_view record = rest.substr(blank + 1, len - blank - 2);
          const std::size_t eq = record.find('=');
          if (eq != std::string_view::npos) {
            const std::string_view key = record.substr(0, eq);
            const std::string_view value = record.substr(eq + 1);
            if (key == "path") pax_path = std::string(value);
            if (key == "size") {
              std::int64_t v = 0;
              if (std::from_chars(value.data(), value.data() + value.size(), v).ec == std::errc()) {
                pax_size = v;
              }
            }
          }
          rest.remove_prefix(len);
        }
      }
      continue;
    }
    if (!pax_path.empty()) h.name = pax_path;
    // The header field may hold only a capped size, so data and padding must be counted from the
    // pax value.
    if (pax_size) {
      h.size = *pax_size;
      remaining_ = h.size;
      padding_ = (kBlockBytes - h.size % kBlockBytes) % kBlockBytes;
    }
    return std::optional<TarHeader>(h);
  }
}

base::Error TarReader::CopyData(exec::Writer& out) {
  std::array<char, 32 * 1024> buf;
  while (remaining_ > 0) {
    const std::size_t chunk =
        static_cast<std::size_t>(std::min<std::int64_t>(remaining_, buf.size()));
    if (base::Error err = ReadFull(buf.data(), chunk)) {
      return err.Message() == "EOF" ? base::NewError("unexpected EOF") : err;
    }
    // Counted before the write, so a failing `out` leaves the count in step with what was read.
    remaining_ -= static_cast<std::int64_t>(chunk);
    if (auto n = out.Write(std::string_view(buf.data(), chunk)); !n) return n.error();
  }
  return {};
}

}  // namespace agent::core::internal
