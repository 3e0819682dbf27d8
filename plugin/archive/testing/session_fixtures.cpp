/*
 * Produces metadata streams from hand-built records and reads such streams through the session
 * classes. SessionFixtures and CyclicTreeMetadata only build bytes with RecordBuilder and
 * MetadataUnit. ReadWholeMetadata takes any bytes, preloads the sessions, merges them into one
 * total session and visits its contents, discarding the results, so a caller learns only whether
 * the reading threw.
 */
#include "plugin/archive/testing/session_fixtures.h"

#include "plugin/archive/internal/read/session_list.h"
#include "plugin/archive/testing/record_builder.h"
#include "plugin/file/model/file_object.h"

namespace archive_testing {

std::vector<std::string> SessionFixtures() {
  // Two sessions each: stored units, and packed units with a reverted block between them.
  RecordBuilder first;
  first.Start(517, 1)
      .Record(64, ItemTreeBody(20, {{10, "record-a"}, {20, "record-b"}}, U32(8) + U64(30) + U32(0)))
      .Record(72, U64(5) + U64(9) + U64(400))
      .Tag(14)
      .Record(73, U64(20) + U32(3))
      .Record(74, U64(7) + U32(1) + U32(0) + U32(5))
      .Record(80, LinksBody(1, {{5, 6}, {7, 8}}, {{6, 4096, 12}, {8, 0, 4}}))
      .Record(96, U64(100) + U64(1))
      .Record(112, U64(0) + U64(4096) + Framed(U64(0) + U32(0x1090) + U32(9)))
      .Record(128, Framed("") + U16(4) + "prop")
      .Record(144, U64(150))
      .Finish(30);
  RecordBuilder second;
  // Unlike the first session, this one has format 516, an extra record 67 of 60 bytes after the
  // 48-byte one from Start, and tag 12 as its end.
  second.Start(516, 2).Record(65, "unknown").Info(std::string(60, 'i')).Finish(40, 12);
  return {
      MetadataUnit(first.bytes(), true, 0x80, 0) + MetadataUnit(second.bytes(), true, 0x80, 0),
      MetadataUnit(first.bytes()) + MetadataUnit(RecordBuilder().Start(517, 9).bytes()) +
          MetadataUnit("", true, 0x10) + MetadataUnit(second.bytes()),
  };
}

// The cycle exists only in the ids. The item met again gets an entry without children, so the
// bytes stay finite: for `kAncestor` the ids run 0, 1, 2, 1 and stop there.
std::string CyclicTreeMetadata(TreeCycle cycle) {
  // An item record without values or hashes, and an entry of it with the given children part.
  const std::string record = U32(0) + U32(0) + U32(0xFFFFFFFF);
  const auto entry = [&](const std::string& children) { return Framed(record + children); };
  const auto list = [&](uint64_t id, const std::string& child_entry) {
    return Framed(U64(id)) + child_entry;
  };
  std::string below_slice;
  switch (cycle) {
    case TreeCycle::kAncestor:
      below_slice = list(2, entry(list(1, entry(""))));
      break;
    case TreeCycle::kItself:
      below_slice = list(1, entry(""));
      break;
    case TreeCycle::kRoot:
      below_slice = list(0, entry(""));
      break;
  }
  RecordBuilder records;
  records.Start().Record(64, ItemTreeBody(0, {}, list(1, entry(below_slice)))).Finish(2);
  return MetadataUnit(records.bytes());
}

void ReadWholeMetadata(const std::string& bytes) {
  buf_ifile<char> file(bytes.data(), static_cast<uint32_t>(bytes.size()));
  ArchiveApi::InputStreamManager manager(file, true, 1 << 20, nullptr);
  // The version is set by hand before the session list is created on this manager.
  manager.UpdateFormatVersion(517);
  ArchiveApi::InputSessionList list(manager);
  std::vector<ArchiveApi::LinkRecord> links;
  // Returns early only if no session was reported and the list is empty too; sessions that did get
  // into the list are still read below.
  if (ArchiveApi::PreloadSessions(list, links, nullptr) == ArchiveApi::SessionLoad::kNoSession &&
      list.sessions().empty()) {
    return;
  }
  std::unique_ptr<ArchiveApi::InputSession> total = ArchiveApi::GetTotalSession(list);
  char buffer[64];
  for (const auto& [id, record] : total->item_tree().item_records()) {
    // A record can be null in the map. At most 64 bytes of each stream are read, so longer ones
    // are only begun.
    if (record) record->Read(buffer, sizeof buffer);
  }
  for (const auto& [id, lists] : total->item_tree().child_lists()) {
    for (const auto& stream : lists) stream->Read(buffer, sizeof buffer);
  }
  // The range covers the item and link ids of the first fixture session, which go up to 30.
  for (uint64_t id = 0; id < 32; ++id) {
    total->GetInvalidateSupp().IsItemInvalidated(id);
    total->FindLinkedPosition(1, 0, id);
  }
  // The body is empty because advancing the iterator is itself the reading under test.
  for (auto units = manager.CreateRawUnitInfoIterator(); units->IsValid(); units->Next()) {
  }
  // Works on a map of its own and erases each element once its entries were read, so the loop ends
  // when the map is empty.
  for (auto info = ArchiveApi::UnitInfoMap(total->GetUnitInfoMap()); !info.empty();
       info.erase(info.begin())) {
    info.begin()->second->Entries();
  }
}

}  // namespace archive_testing
