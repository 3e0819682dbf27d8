// Builds metadata records and metadata units for tests of the reading side, from the record tables
// alone (tags, lengths back-patched once a framed body is complete), so loader tests do not depend
// on the metadata writer.
//
//   RecordBuilder records;
//   records.SessionId().Header(517, 1000).Info({}).Finish(42);
//   std::string unit = MetadataUnit(records.bytes());
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace archive_testing {

std::string U16(uint16_t value);
std::string U32(uint32_t value);
std::string U64(uint64_t value);
// A u32 length, then `body`.
std::string Framed(const std::string& body);
// `ascii` as UTF-16 units, little-endian, without a terminator.
std::string Utf16Bytes(const std::string& ascii);
// The slice GUID 00112233-4455-6677-8899-aabbccddeeff as slice records store it (RFC 4122 order).
inline const std::string kSliceGuidBytes(
    "\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);

class RecordBuilder {
 public:
  // A tag without length field and `body` (the fixed body of tags below 64).
  RecordBuilder& Tag(uint16_t tag, const std::string& body = {});
  // Tag, reserved length, `body`, length patched.
  RecordBuilder& Record(uint16_t tag, const std::string& body);
  // Nested framing: `Open` reserves a length field, `Close` patches the innermost one.
  RecordBuilder& Open(uint16_t tag);
  RecordBuilder& Raw(const std::string& bytes);
  RecordBuilder& Close();

  RecordBuilder& SessionId() { return Record(66, std::string(16, '\x5A')); }
  RecordBuilder& Header(uint16_t format, uint64_t creation_time, uint16_t bias = 0,
                        uint16_t flags = 0) {
    return Tag(1, U16(format) + U64(creation_time) + U16(bias) + U16(flags));
  }
  RecordBuilder& Info(const std::string& body) { return Record(67, body); }
  // Tag 8, 10 or 12 with the last item id.
  RecordBuilder& Finish(uint64_t last_item_id, uint16_t tag = 8) {
    return Tag(tag, U64(last_item_id));
  }
  RecordBuilder& Start(uint16_t format = 517, uint64_t creation_time = 1000) {
    return SessionId().Header(format, creation_time).Info(std::string(48, '\0'));
  }

  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
  std::vector<size_t> open_;
};

// Item tree body (tag 64): root, ancestor chain {id, item record}, children part
// {ids, then per child its entry bytes (u32 S and S bytes, or u32 0)}.
struct ChainEntry {
  uint64_t id;
  std::string record;
};
std::string ItemTreeBody(uint64_t root, const std::vector<ChainEntry>& chain,
                         const std::string& children_part);
// The children part of a chain `depth` deep: items 1 to `depth`, each `record` and the one child
// below it, each level's entry framed around the next.
std::string ChainChildren(uint64_t depth, const std::string& record);
// Links body (tag 80) of one kind: pairs {item, linked} ascending, their positions.
struct LinkPosition {
  uint64_t linked_id;
  uint64_t unit_offset;
  uint32_t offset_in_unit;
};
std::string LinksBody(uint16_t kind, const std::vector<std::pair<uint64_t, uint64_t>>& pairs,
                      const std::vector<LinkPosition>& positions);

// A metadata unit (type 0x80, or 0x10 for a revert marker) over `records`, with its content word,
// padded to 128 bytes; packed with zlib (nibble 8) or stored (0).
std::string MetadataUnit(const std::string& records, bool check_header = true, uint8_t type = 0x80,
                         uint8_t nibble = 8);

}  // namespace archive_testing
