// The first pass over the cPanel metadata text: whether the whole text is a document the
// snapshot's JSON reader takes, and where each account's value lies in it, without building the
// parsed tree. The second pass parses one account at a time from its place.
// Stateless; the outline holds offsets into the text it was made from. Never throws for bad text.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace TarvoBackup {

// The snapshot's JSON reader: comments allowed and not kept.
std::unique_ptr<Json::CharReader> NewMetadataReader();

// Where a value's text lies: [begin, end) of the document.
struct TextSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};

struct MetadataOutline {
  bool parsed = false;          // false: the reader would refuse the text; the rest is empty
  bool root_is_object = false;  // a root of another type is refused by the tree's first look-up
  bool has_accounts = false;    // the root has an "accounts" member (null included)
  // The accounts in the order the reader's tree lists them: an object's members by name, in byte
  // order, the last of equal names only; an array's elements in order; nothing for other values.
  std::vector<TextSpan> accounts;
};

// The reader's rules: JSON with comments, any value as the root, nothing checked after it, at most
// 1,000 levels, a trailing comma in an array. Two of its odd corners no writer makes, a trailing
// comma in an object and a comment standing for a comma, the outline refuses: whatever the outline
// takes, the reader takes too. Linear in the text, escapes included.
MetadataOutline OutlineMetadata(std::string_view text);

}  // namespace TarvoBackup
