/*
 * Finds items in a reading archive and fetches their values for tests. `FindItem` starts at the
 * root and goes down one id at a time through `FindChild`, and the item it returns is what
 * `ReadNonresident` takes. A missing item comes back as null, a missing resident value as a marker
 * text.
 */
#include "plugin/archive/testing/input_tree.h"

namespace archive_testing {

using ArchiveApi::ChildPosition;
using ArchiveApi::InputItem;
using ArchiveApi::InputItemImpl;

std::vector<uint64_t> ChildIds(InputItem& item) {
  std::vector<uint64_t> ids;
  ChildPosition position;
  item.ResetChildPosition(position);
  while (item.MoveNextChild(position)) ids.push_back(item.GetChildId(position));
  return ids;
}

std::shared_ptr<InputItemImpl> FindChild(ArchiveApi::RiFilesInputArchive& archive,
                                         InputItem& parent, uint64_t id) {
  ChildPosition position;
  parent.ResetChildPosition(position);
  while (parent.MoveNextChild(position)) {
    if (parent.GetChildId(position) == id) {
      // `OpenChild` wants the position, so the child is opened while the cursor stands on it.
      return std::static_pointer_cast<InputItemImpl>(archive.OpenChild(parent, position));
    }
  }
  return nullptr;
}

std::shared_ptr<InputItemImpl> FindItem(ArchiveApi::RiFilesInputArchive& archive,
                                        const std::vector<uint64_t>& path) {
  std::shared_ptr<InputItem> item = archive.GetItem(ArchiveApi::kItemIdRoot, ArchiveApi::kNoItemId);
  for (const uint64_t id : path) {
    // Stops at the first id not found. An empty path gives the root.
    if (!item) return nullptr;
    item = FindChild(archive, *item, id);
  }
  return std::static_pointer_cast<InputItemImpl>(item);
}

std::string ResidentValue(InputItem& item, uint32_t id) {
  for (const ArchiveApi::ResidentRecord& record : item.GetResidentAttributes()) {
    // The id is stored low byte first: 05 00 80 00 gives 0x800005. The top byte is widened first,
    // so the shift by 24 stays unsigned.
    const uint32_t record_id =
        record[0] | record[1] << 8 | record[2] << 16 | uint32_t{record[3]} << 24;
    if (record_id == id) {
      return std::string(record.begin() + ArchiveApi::kResidentHeaderBytes, record.end());
    }
  }
  // Tells a missing id from an empty value, which returns "".
  return "<none>";
}

std::string ReadNonresident(InputItemImpl& item, size_t index) {
  std::unique_ptr<ArchiveApi::NonresidentInputStream> stream = item.GetNonresidentStream(index);
  constexpr uint32_t kPiece = 1 << 20;
  std::string out;
  // Reused for each piece; a short read just loops again, and only 0 ends it.
  std::string buffer(kPiece, '\0');
  while (const uint32_t got = stream->Read(buffer.data(), kPiece)) out.append(buffer.data(), got);
  return out;
}

}  // namespace archive_testing
