/*
 * Assembles metadata bytes by plain string concatenation, from little-endian numbers up to whole
 * units. RecordBuilder appends tags and bodies to one buffer and keeps a stack of the length
 * fields still to be filled in. The body functions return the content of single records, which
 * callers pass to Record, and MetadataUnit wraps the finished records in a block. Every Open needs
 * its Close before the bytes are used, or a zero length stays in them.
 */
#include "plugin/archive/testing/record_builder.h"

#include <algorithm>
#include <stdexcept>

#include "plugin/archive/block/block_format.h"
#include "plugin/archive/block/testing/unit_blocks.h"
#include "plugin/foundation/system/little_endian.h"

namespace archive_testing {
namespace {

// Writes the low `bytes` bytes of `value`, least significant first: 0x1234 in two bytes becomes 34
// 12.
std::string Number(uint64_t value, size_t bytes) {
  std::string out(bytes, '\0');
  PutLittleEndian(out.data(), value, bytes);
  return out;
}

}  // namespace

std::string U16(uint16_t value) { return Number(value, 2); }
std::string U32(uint32_t value) { return Number(value, 4); }
std::string U64(uint64_t value) { return Number(value, 8); }
std::string Framed(const std::string& body) {
  return U32(static_cast<uint32_t>(body.size())) + body;
}
// Adds a zero high byte to each char, so "ab" becomes 61 00 62 00. This holds for ASCII input
// only.
std::string Utf16Bytes(const std::string& ascii) {
  std::string bytes;
  for (char c : ascii) bytes += std::string{c, '\0'};
  return bytes;
}

RecordBuilder& RecordBuilder::Tag(uint16_t tag, const std::string& body) {
  bytes_ += U16(tag) + body;
  return *this;
}

RecordBuilder& RecordBuilder::Record(uint16_t tag, const std::string& body) {
  return Open(tag).Raw(body).Close();
}

RecordBuilder& RecordBuilder::Open(uint16_t tag) {
  bytes_ += U16(tag);
  // Stores an offset rather than a pointer, because later appends can reallocate the buffer.
  open_.push_back(bytes_.size());
  bytes_ += U32(0);
  return *this;
}

RecordBuilder& RecordBuilder::Raw(const std::string& bytes) {
  bytes_ += bytes;
  return *this;
}

RecordBuilder& RecordBuilder::Close() {
  if (open_.empty()) throw std::logic_error("Close without Open");
  const size_t at = open_.back();
  open_.pop_back();
  // The length leaves out the tag and the length field itself. For Open(64).Raw("abc").Close() on
  // an empty builder, the field is at 2 and the buffer ends at 9, so 9 - 2 - 4 = 3. Nested records
  // count in full towards the outer length.
  PutLittleEndian(&bytes_[at], bytes_.size() - at - 4, 4);
  return *this;
}

std::string ItemTreeBody(uint64_t root, const std::vector<ChainEntry>& chain,
                         const std::string& children_part) {
  std::string chain_bytes;
  for (const ChainEntry& entry : chain) chain_bytes += U64(entry.id) + Framed(entry.record);
  return U64(root) + Framed(chain_bytes) + children_part;
}

// Nesting needs no recursion: a child's entry is the last thing in its parent's entry, so the
// levels can be written one after another once their lengths are known. With depth 2 and a 12-byte
// record, level 2 has length 12 and level 1 has 12 + 16 + 12 = 40. The 16 bytes are the id list's
// length, the id and the entry length. Depth 0 gives an empty string.
std::string ChainChildren(uint64_t depth, const std::string& record) {
  // Entry lengths from the bottom up: a level's record, then its one child's framed entry.
  std::vector<uint32_t> entry_length(depth + 2, 0);
  for (uint64_t level = depth; level >= 1; --level) {
    entry_length[level] =
        static_cast<uint32_t>(record.size()) + (level < depth ? 16 + entry_length[level + 1] : 0);
  }
  std::string children;
  children.reserve(depth * (16 + record.size()));
  for (uint64_t level = 1; level <= depth; ++level) {
    children += U32(8) + U64(level) + U32(entry_length[level]) + record;
  }
  return children;
}

std::string LinksBody(uint16_t kind, const std::vector<std::pair<uint64_t, uint64_t>>& pairs,
                      const std::vector<LinkPosition>& positions) {
  // Both sections ascend by their first id, then their second.
  std::vector<std::pair<uint64_t, uint64_t>> sorted = pairs;
  std::vector<std::pair<uint64_t, uint64_t>> flipped;
  // The swapped pairs need a sort of their own, since the two orders can differ: {1, 9} and {2, 3}
  // stay in that order forward, but reversed they become {3, 2} and {9, 1}.
  for (const auto& [item, linked] : pairs) flipped.emplace_back(linked, item);
  std::sort(sorted.begin(), sorted.end());
  std::sort(flipped.begin(), flipped.end());
  std::string forward;
  std::string reversed;
  for (const auto& [item, linked] : sorted) forward += U64(item) + U64(linked);
  for (const auto& [linked, item] : flipped) reversed += U64(linked) + U64(item);
  std::string places;
  for (const LinkPosition& p : positions) {
    places += U64(p.linked_id) + U64(p.unit_offset) + U32(p.offset_in_unit);
  }
  return U16(kind) + Framed(forward) + Framed(reversed) + Framed(places);
}

std::string MetadataUnit(const std::string& records, bool check_header, uint8_t type,
                         uint8_t nibble) {
  // The size in the header word counts the records alone, not the four bytes of the word, so empty
  // `records` give size 0. `type` goes into both the word and the block, which keeps the two in
  // agreement.
  const std::string content =
      U32(ArchiveApi::MakeBlockHeaderWord(type, 0, static_cast<uint32_t>(records.size()))) +
      records;
  return MakeUnitBlock({.type = type,
                        .content = content,
                        .nibble = nibble,
                        .check_header = check_header,
                        .padding_unit = 128});
}

}  // namespace archive_testing
