/*
 * Sets up an output archive over in-memory files and writes a small, known tree into it.
 * NewArchive supplies the archive and the input it continues, NewSlice adds items below the root,
 * and the Put functions fill them with attributes. WriteSampleTree runs these in the order the
 * tree depends on: subitems are released before their slice, the root goes last through
 * ReleaseRoot, and Save ends the writing.
 */
#include "plugin/archive/testing/new_archive.h"

namespace archive_testing {

ArchiveApi::OutputArchiveEnvironment FixedEnvironment() {
  return {[] { return kFixedClock; }, [] { return kFixedBiasMilliseconds; },
          [](Common::Guid& guid) {
            guid.data1 = 0x01234567;
            guid.data2 = 0x89AB;
            guid.data3 = 0x4DEF;
            for (uint8_t i = 0; i < 8; ++i) guid.data4[i] = static_cast<uint8_t>(0x80 + i);
            return true;
          }};
}

// The first three GUID fields appear most significant byte first, so data1 0x01234567 gives 01 23
// 45 67. A change to the GUID in FixedEnvironment has to be repeated here.
std::string FixedGuidBytes() {
  return std::string("\x01\x23\x45\x67\x89\xAB\x4D\xEF\x80\x81\x82\x83\x84\x85\x86\x87", 16);
}

NewArchive::NewArchive(std::shared_ptr<ArchiveApi::ArchiveOptionsImpl> archive_options,
                       ArchiveApi::InputArchive* continued)
    : options(std::move(archive_options)) {
  if (continued == nullptr) {
    empty =
        std::make_unique<ArchiveApi::RiFilesInputArchive>(&empty_metadata, &empty_data, options);
    continued = empty.get();
  }
  archive = std::make_unique<ArchiveApi::OutputArchive>(options, *continued, metadata, 0, data, 0,
                                                        std::nullopt, FixedEnvironment());
}

ArchiveApi::ItemHandle NewSlice(ArchiveApi::OutputArchive& archive, ArchiveApi::OutputItem& root) {
  const uint64_t id = archive.AllocateItemId();
  root.AddChild(id);
  return ArchiveApi::ItemHandle(archive, archive.GetOrCreateItem(id, root.GetId()));
}

void ReleaseRoot(ArchiveApi::OutputArchive& archive, ArchiveApi::ItemHandle& root) {
  // The reference is taken while the handle still leads to the item, because MarkItemAsFree needs
  // the item after the handle has let go of it.
  ArchiveApi::OutputItem& item = *root;
  root.Release();
  archive.MarkItemAsFree(item);
}

void PutResident(ArchiveApi::OutputItem& item, uint32_t id, const std::string& value) {
  item.WriteResidentAttribute(id, value.data(), static_cast<uint32_t>(value.size()));
}

void PutData(ArchiveApi::OutputItem& item, uint32_t id, const std::string& bytes) {
  item.WriteNonResidentAttribute(id, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

void WriteSampleTree(NewArchive& archive, const std::string& data, bool with_empty_value) {
  ArchiveApi::ItemHandle root = archive->GetRootItem();
  ArchiveApi::ItemHandle first = NewSlice(*archive, *root);
  PutResident(*first, 16, "slice one");
  ArchiveApi::ItemHandle data_item = first->CreateSubitem();
  PutResident(*data_item, 7, "ab");
  PutResident(*data_item, 0x800005, "shared");
  if (with_empty_value) PutResident(*data_item, 9, "");
  PutData(*data_item, 2, data.substr(0, 262144));
  // The key point equals the number of bytes attribute 2 has received so far, so it falls exactly
  // between the two parts. The split needs `data` to hold at least 262144 bytes, since substr
  // throws std::out_of_range for a start beyond the end.
  data_item->SetKeyPoint(262144);
  PutData(*data_item, 2, data.substr(262144));
  data_item.Release();
  first.Release();
  archive->IntermediateFlush(false);
  ArchiveApi::ItemHandle second = NewSlice(*archive, *root);
  ArchiveApi::ItemHandle linked = second->CreateLinkedSubitem(2, 1);
  PutResident(*linked, 7, "b");
  PutData(*linked, 5, "tiny");
  ArchiveApi::ItemHandle empty = second->CreateSubitem();
  linked.Release();
  empty.Release();
  second.Release();
  ReleaseRoot(*archive, root);
  archive->Save(true);
}

// Runs the enumerator until it returns null, so it is used up afterwards.
std::vector<uint64_t> ItemIds(ArchiveApi::ItemEnumerator& items) {
  std::vector<uint64_t> ids;
  while (std::unique_ptr<ArchiveApi::Item> item = items.Next()) ids.push_back(item->GetId());
  return ids;
}

}  // namespace archive_testing
