/*
 * Feeds `LoadSession` with metadata assembled in memory and checks the returned `SessionLoad`, the
 * state left in the `InputSession`, or the error thrown. `RecordBuilder` writes the tagged
 * records, `MetadataUnit` wraps them as a unit, and `Metadata` serves the result through a fake
 * file, a stream manager and a sequence stream. One `Metadata` can be loaded from repeatedly,
 * since each call goes on where the stream stopped. The large case table covers single records and
 * damage to them, and the last test reads links backwards through `CreateLinkItemIdEnumerator`.
 */
#include "plugin/archive/internal/read/input_session.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/block/testing/archive_testing.h"
#include "plugin/archive/internal/read/metadata_stream_producer.h"
#include "plugin/archive/testing/record_builder.h"
#include "plugin/file/model/testing/fake_file.h"

namespace ArchiveApi {
namespace {

using archive_testing::Framed;
using archive_testing::MetadataUnit;
using archive_testing::RecordBuilder;
using archive_testing::U16;
using archive_testing::U32;
using archive_testing::U64;

// Zero covers both an error without a record and a record without a cause, so a non-zero
// expectation proves that the error wraps another one.
uint32_t CauseCode(const Common::Error& error) {
  const ErrorRecord* record = error.GetRecord();
  return record != nullptr && record->cause != nullptr ? record->cause->code : 0;
}

// The metadata stream over `bytes`, read as sessions.
struct Metadata {
  // The order of the members matters: `manager` takes `file`, `end` is asked of `manager`, and
  // `stream` is built last, in the body, from all of them. Destruction runs the other way, so the
  // stream goes before the manager and the file.
  explicit Metadata(std::string bytes)
      : file(std::move(bytes)),
        manager(file, true, kMetadataUnitCacheBytes, nullptr),
        end(manager.GetDataEnd()) {
    // Set before the stream is built. 517 is 0x205, the version most of the built session headers
    // carry as well.
    manager.UpdateFormatVersion(517);
    stream = std::make_unique<SequenceInputStream>(
        manager, std::make_unique<MetadataStreamProducer>(manager, end, tail));
  }

  // The stream keeps its position between calls, so the session given may be a new one each time
  // while the reading continues behind the last session.
  SessionLoad Load(InputSession& session) { return LoadSession(session, *stream); }

  file_testing::FakeFile file;
  InputStreamManager manager;
  uint64_t end;
  // Handed to the producer and looked at by the first test once the stream has run out.
  uint32_t tail = 0;
  std::unique_ptr<SequenceInputStream> stream;
};

// A session with all its parts comes back whole, and a second load on the same stream then finds
// nothing more to read.
TEST(LoadSession, CompleteSessionKeepsItsHeaderInformationAndLastId) {
  std::string info(48, '\0');
  // Two bytes differ from zero so that the comparison below can tell a copied record from one left
  // zeroed.
  info[0] = 1;
  info[16] = 7;
  RecordBuilder records;
  // The bias travels as 16 unsigned bits: -60 is written as 65476 and must come back as -60 below.
  records.SessionId().Header(517, 1234567, static_cast<uint16_t>(-60), 1).Info(info).Finish(42);
  Metadata metadata(MetadataUnit(records.bytes()));
  InputSession session;
  EXPECT_EQ(metadata.Load(session), SessionLoad::kComplete);
  EXPECT_EQ(session.GetLastItemId(), 42u);
  EXPECT_EQ(session.GetFormatVersion(), 517);
  EXPECT_EQ(session.GetSessionHeader().creation_time, 1234567u);
  EXPECT_EQ(session.GetSessionHeader().time_zone_bias, -60);
  EXPECT_EQ(session.GetSessionHeader().flags, 1);
  EXPECT_EQ(
      std::string(session.GetSessionInfoRecord().begin(), session.GetSessionInfoRecord().end()),
      info);
  EXPECT_FALSE(session.item_tree().IsIncomplete());
  // A fresh session, so nothing from the first load can influence what the second one reports.
  InputSession after;
  EXPECT_EQ(metadata.Load(after), SessionLoad::kNoSession);
  EXPECT_EQ(metadata.tail, kTailClean);
}

// One row of the table test: records to write, then either a result with optional checks or the
// cause of an error.
struct LoadCase {
  const char* name;
  std::function<void(RecordBuilder&)> build;
  // Rows that name a cause still fill this with `kComplete`, but the throw leaves the loop body
  // before it is compared.
  SessionLoad result;  // when no error is expected
  uint32_t cause;      // the wrapped error's cause; 0 for a clean result
  // Runs only after a load that returned, since a throw skips it; null when the result alone is
  // enough.
  std::function<void(InputSession&)> check = nullptr;
};

// Walks the tags one behaviour at a time. Each row gets its own builder, stream and session, so
// rows can be added, removed or reordered freely.
TEST(LoadSession, TagSequences) {
  const LoadCase cases[] = {
      {"skip tag", [](RecordBuilder& r) { r.Start().Tag(11).Finish(1); }, SessionLoad::kSkipped, 0},
      {"next session begins",
       [](RecordBuilder& r) { r.Start().SessionId().Header(517, 5).Finish(1); },
       SessionLoad::kUnfinished, 0},
      {"finish with error", [](RecordBuilder& r) { r.Start().Finish(9, 10); },
       SessionLoad::kUnfinished, 0,
       [](InputSession& s) {
         // The id given to the failing finish is still kept, although the session counts as
         // unfinished and its tree as incomplete.
         EXPECT_EQ(s.GetLastItemId(), 9u);
         EXPECT_TRUE(s.item_tree().IsIncomplete());
       }},
      {"end after the header", [](RecordBuilder& r) { r.Start(); }, SessionLoad::kBroken, 0,
       [](InputSession& s) { EXPECT_TRUE(s.item_tree().IsIncomplete()); }},
      {"format 0x2FF", [](RecordBuilder& r) { r.Start(0x2FF).Finish(1); }, SessionLoad::kComplete,
       0},
      {"format 0x300", [](RecordBuilder& r) { r.Start(0x300).Finish(1); },
       SessionLoad::kUnsupported, 0},
      {"creation time 0 then a second header",
       [](RecordBuilder& r) { r.Header(517, 0).Header(517, 0); }, SessionLoad::kNoSession, 0},
      {"creation time 0 then finish", [](RecordBuilder& r) { r.Header(517, 0).Finish(1); },
       SessionLoad::kComplete, kMetadataCorruptedError},
      {"header twice", [](RecordBuilder& r) { r.Start().Header(517, 9); }, SessionLoad::kComplete,
       kMetadataCorruptedError},
      {"finish first", [](RecordBuilder& r) { r.Finish(1); }, SessionLoad::kComplete,
       kMetadataCorruptedError},
      {"tag 5", [](RecordBuilder& r) { r.Start().Tag(5); }, SessionLoad::kComplete,
       kMetadataCorruptedError},
      {"tag 65 of 10 bytes skipped",
       [](RecordBuilder& r) { r.Start().Record(65, std::string(10, 'x')).Finish(3); },
       SessionLoad::kComplete, 0, [](InputSession& s) { EXPECT_EQ(s.GetLastItemId(), 3u); }},
      {"tag 67 of 60 bytes",
       [](RecordBuilder& r) {
         // A record longer than 48 bytes: the 'a' bytes fill the session information and the 12
         // 'b' bytes are passed over. Finding the finish with id 3 afterwards shows that the
         // stream stayed aligned.
         r.Start().Info(std::string(48, 'a') + std::string(12, 'b')).Finish(3);
       },
       SessionLoad::kComplete, 0,
       [](InputSession& s) {
         EXPECT_EQ(s.GetSessionInfoRecord()[47], 'a');
         EXPECT_EQ(s.GetLastItemId(), 3u);
       }},
      {"tag 67 of 10 bytes", [](RecordBuilder& r) { r.Start().Info("0123456789").Finish(3); },
       SessionLoad::kComplete, 0,
       [](InputSession& s) {
         // A record shorter than 48 bytes fills the front, here indexes 0 to 9, and the rest up to
         // index 47 reads as zero.
         EXPECT_EQ(s.GetSessionInfoRecord()[9], '9');
         EXPECT_EQ(s.GetSessionInfoRecord()[10], 0);
         EXPECT_EQ(s.GetSessionInfoRecord()[47], 0);
       }},
      {"tag 144 of 4 bytes",
       [](RecordBuilder& r) { r.Start().Record(144, U32(0x01020304)).Finish(3); },
       SessionLoad::kComplete, 0,
       [](InputSession& s) { EXPECT_EQ(s.GetDataSize(kHighWaterMarkKind), 0x01020304u); }},
      {"tag 144 of 0 bytes", [](RecordBuilder& r) { r.Start().Record(144, "").Finish(3); },
       SessionLoad::kComplete, 0,
       [](InputSession& s) { EXPECT_EQ(s.GetDataSize(kHighWaterMarkKind), 0u); }},
      {"stream sizes",
       [](RecordBuilder& r) { r.Start().Record(96, U64(70) + U64(80) + "x").Finish(3); },
       SessionLoad::kComplete, 0,
       [](InputSession& s) {
         // The record is 17 bytes: two sizes of 8 bytes each and one odd byte, which neither fails
         // the load nor becomes a size.
         EXPECT_EQ(s.GetDataSize(0), 70u);
         EXPECT_EQ(s.GetDataSize(1), 80u);
         // Taking 100 from 70 stops at 0 instead of wrapping to a huge size.
         s.SubtractDataSize(0, 100);
         EXPECT_EQ(s.GetDataSize(0), 0u);
       }},
      {"invalidated ids",
       [](RecordBuilder& r) {
         // Tag 72 lists the ids 5 and 9, and tag 73 holds the run 20 to 22. Tag 14 stands between
         // them, so only the first record counts as completed.
         r.Start().Record(72, U64(5) + U64(9)).Tag(14).Record(73, U64(20) + U32(3)).Finish(3);
       },
       SessionLoad::kComplete, 0,
       [](InputSession& s) {
         ASSERT_EQ(s.strategies().size(), 2u);
         EXPECT_EQ(s.completed_invalidations(), 1);
         // Id 9 is in strategy 0, below the completed count of 1, hence 2. Id 21 is in strategy 1,
         // hence 1. Id 6 lies between the listed 5 and 9 but is not named, hence 0.
         EXPECT_EQ(s.GetInvalidateSupp().IsItemInvalidated(9), 2);
         EXPECT_EQ(s.GetInvalidateSupp().IsItemInvalidated(21), 1);
         EXPECT_EQ(s.GetInvalidateSupp().IsItemInvalidated(6), 0);
       }},
      {"attribute counts replaced",
       [](RecordBuilder& r) {
         // Each body is an item id, a number of pairs, then the pairs {index, count}. The first
         // gives item 7 the counts {0: 3, 1: 4}, the second only {5: 6}.
         r.Start()
             .Record(74, U64(7) + U32(2) + U32(0) + U32(3) + U32(1) + U32(4))
             .Record(74, U64(7) + U32(1) + U32(5) + U32(6))
             .Finish(3);
       },
       SessionLoad::kComplete, 0,
       [](InputSession& s) {
         // The later record replaces the item's whole entry; merging would have left indexes 0 and
         // 1 in place.
         const AttributeCounts expected = {{7, {{5, 6}}}};
         EXPECT_EQ(s.attribute_counts(), expected);
       }},
      {"item tree shorter than its root",
       [](RecordBuilder& r) { r.Start().Record(64, U64(1).substr(0, 7)); }, SessionLoad::kComplete,
       kReadError},
      {"item tree of 7 bytes claimed",
       [](RecordBuilder& r) { r.Start().Raw(U16(64) + U32(7) + U64(1) + U32(0)); },
       SessionLoad::kComplete, kMetadataCorruptedError},
      {"item tree root only",
       [](RecordBuilder& r) { r.Start().Record(64, U64(1) + U32(0)).Finish(3); },
       SessionLoad::kComplete, 0,
       [](InputSession& s) {
         // The 12-byte body names a root and a zero length, so it is accepted without adding a
         // child list or an item record.
         EXPECT_TRUE(s.item_tree().child_lists().empty());
         EXPECT_TRUE(s.item_tree().item_records().empty());
       }},
      {"item tree chain and children",
       [](RecordBuilder& r) {
         // Both records carry the same chain, 10 and then 20 below it, and differ only in the
         // child list that follows, with 30 in one and 31 in the other.
         r.Start()
             .Record(64, archive_testing::ItemTreeBody(20, {{10, "rec-a"}, {20, "rec-b"}},
                                                       U32(8) + U64(30) + U32(0)))
             .Record(64, archive_testing::ItemTreeBody(20, {{10, "rec-a"}, {20, "rec-b"}},
                                                       U32(8) + U64(31) + U32(0)))
             .Finish(3);
       },
       SessionLoad::kComplete, 0,
       [](InputSession& s) {
         // Repeating a chain that agrees with the known one adds no item records, so there are
         // still two, while the child lists under 20 pile up to two. The first item of the chain
         // has parent 0.
         const SessionItemTree& tree = s.item_tree();
         EXPECT_EQ(tree.item_records().size(), 2u);
         EXPECT_EQ(tree.parent_by_child().at(20), 10u);
         EXPECT_EQ(tree.parent_by_child().at(10), 0u);
         EXPECT_EQ(tree.children_by_parent().at(0), std::set<uint64_t>{10});
         ASSERT_EQ(tree.child_lists().at(20).size(), 2u);
         char record[8] = {};
         // Asking for 8 bytes yields 5, the whole length of "rec-b", so the read ends with the
         // record and not with the buffer.
         EXPECT_EQ(tree.item_records().at(20)->Read(record, 8), 5u);
         EXPECT_EQ(std::string(record, 5), "rec-b");
       }},
      {"item tree conflicting parent",
       [](RecordBuilder& r) {
         // The first chain makes 10 the parent of 20 and the second says 11. An item has one
         // parent, so the second record is damage.
         r.Start()
             .Record(64, archive_testing::ItemTreeBody(20, {{10, "a"}, {20, "b"}}, ""))
             .Record(64, archive_testing::ItemTreeBody(20, {{11, "c"}, {20, "b"}}, ""));
       },
       SessionLoad::kComplete, kMetadataCorruptedError},
      {"chain entry past the chain",
       [](RecordBuilder& r) { r.Start().Record(64, U64(1) + Framed(U64(1) + U32(50) + "abc")); },
       SessionLoad::kComplete, kMetadataCorruptedError},
      {"two link records in one block",
       [](RecordBuilder& r) {
         // The same kind of link twice with no block end between the two records is rejected, even
         // though the bodies are identical.
         const std::string body = archive_testing::LinksBody(1, {{5, 6}}, {{6, 4096, 12}});
         r.Start().Record(80, body).Record(80, body);
       },
       SessionLoad::kComplete, kMetadataCorruptedError},
      {"links of another kind in the same block",
       [](RecordBuilder& r) {
         // Kinds 1 and 2 may share a block, unlike two records of one kind. Kind 2 comes without
         // positions.
         r.Start()
             .Record(80, archive_testing::LinksBody(1, {{5, 6}, {7, 8}}, {{6, 4096, 12}}))
             .Record(80, archive_testing::LinksBody(2, {{5, 9}}, {}))
             .Finish(3);
       },
       SessionLoad::kComplete, 0,
       [](InputSession& s) {
         // Takes two steps: the pair {5, 6} leads to item 6, and the position entry for 6 gives
         // {4096, 12}.
         const std::optional<LinkedPosition> found = s.FindLinkedPosition(1, 0, 5);
         ASSERT_TRUE(found.has_value());
         EXPECT_EQ(found->linked_item_id, 6u);
         EXPECT_EQ(found->position, (StreamPosition{4096, 12}));
         EXPECT_FALSE(s.FindLinkedPosition(1, 0, 7).has_value());  // 8 has no position
         // Kind 2 does link 5 to 9, but it has no position for 9, so the lookup fails as it does
         // for a missing link.
         EXPECT_FALSE(s.FindLinkedPosition(2, 0, 5).has_value());
         EXPECT_FALSE(s.FindLinkedPosition(1, 128, 5).has_value());
         // All bits set is the answer when no next linkage offset was recorded.
         EXPECT_EQ(s.FindNextLinkageOffset(1, 0), ~uint64_t{0});
       }},
      {"links area past the record",
       [](RecordBuilder& r) { r.Start().Record(80, U16(1) + U32(100) + U64(1)); },
       SessionLoad::kComplete, kMetadataCorruptedError},
      {"unit information and properties",
       [](RecordBuilder& r) {
         const std::string value = "property value";
         // The unit information frames two 16-byte entries, each a u64 and two u32 values. The
         // property record has an empty frame, then a 16-bit length and the value itself.
         r.Start()
             .Record(112, U64(4096) + U64(8192) +
                              Framed(U64(4096) + U32(0x1090) + U32(9) + U64(8192) + U32(0x10C0) +
                                     U32(4)))
             .Record(128, Framed("") + U16(static_cast<uint16_t>(value.size())) + value)
             .Finish(3);
       },
       SessionLoad::kComplete, 0,
       [](InputSession& s) {
         ASSERT_EQ(s.GetUnitInfoMap().size(), 1u);
         EXPECT_EQ(s.GetUnitInfoMap().at(4096)->Entries().size(), 2u);
         const KeyTypes::Value value(std::begin("property value"), std::end("property value") - 1);
         KeyTypes::Value got;
         // The value is looked up by the digest of its own bytes, so finding it shows that the key
         // and the stored bytes belong together.
         EXPECT_TRUE(s.GetKeyValueStorage()->GetValue(DigestKey(value), got));
         EXPECT_EQ(got, value);
       }},
      {"length past the metadata", [](RecordBuilder& r) { r.Start().Raw(U16(200) + U32(5000)); },
       SessionLoad::kComplete, kReadError},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    RecordBuilder records;
    c.build(records);
    Metadata metadata(MetadataUnit(records.bytes()));
    InputSession session;
    try {
      const SessionLoad result = metadata.Load(session);
      // Getting here means nothing was thrown, so a row that names a cause fails at this line.
      EXPECT_EQ(c.cause, 0u);
      EXPECT_EQ(result, c.result);
      if (c.check) c.check(session);
    } catch (const Common::Error& error) {
      // The outer code is the same for every failing row, also when the cause is `kReadError`;
      // only the cause tells them apart.
      EXPECT_EQ(error.GetCode(), kMetadataCorruptedError);
      EXPECT_EQ(CauseCode(error), c.cause);
      // The file holds a single unit from its first byte, hence 0, while the other offset must lie
      // past the start.
      EXPECT_EQ(archive_testing::NumberParameter(error, "AbsoluteOffset"), 0u);
      EXPECT_GT(archive_testing::NumberParameter(error, "Offset"), 0u);
    }
  }
}

// Four loads over two units: a skipped session and a complete one from the first unit, a complete
// one from the second, then the end of the stream.
TEST(LoadSession, EachCallReadsOneSession) {
  RecordBuilder records;
  records.Start().Tag(11).Start(517, 2).Finish(5);
  RecordBuilder second;
  // The sizes follow the last finish, so they belong to no finished session and are left for the
  // fourth call.
  second.Start(517, 3).Finish(8).Record(96, U64(1) + U64(2));
  Metadata metadata(MetadataUnit(records.bytes()) + MetadataUnit(second.bytes()));
  const SessionLoad expected[] = {SessionLoad::kSkipped, SessionLoad::kComplete,
                                  SessionLoad::kComplete, SessionLoad::kNoSession};
  // `kItemIdMax` is what a session reports when no finish record gave it a last id, as in the
  // skipped and the missing session.
  const uint64_t last_ids[] = {kItemIdMax, 5, 8, kItemIdMax};
  for (size_t i = 0; i < 4; ++i) {
    InputSession session;
    EXPECT_EQ(metadata.Load(session), expected[i]) << i;
    EXPECT_EQ(session.GetLastItemId(), last_ids[i]) << i;
    if (i == 3) {
      // Even with `kNoSession` the records read on the way are applied to the session passed in.
      EXPECT_EQ(session.GetDataSize(1), 2u);  // records after the last session
    }
  }
}

TEST(LinkItemIdEnumerator, YieldsTheItemsPointingAtAnId) {
  // Pairs {item, linked}: the reversed table is then (5, 7), (5, 9), (6, 1).
  RecordBuilder records;
  // No positions are given: the reverse lookup needs only the pairs.
  records.Start().Record(80, archive_testing::LinksBody(1, {{1, 6}, {7, 5}, {9, 5}}, {})).Finish(3);
  Metadata metadata(MetadataUnit(records.bytes()));
  InputSession session;
  ASSERT_EQ(metadata.Load(session), SessionLoad::kComplete);
  // Collects what the enumerator yields, in its order, so the expectations below check the sorting
  // as well as the members.
  auto drain = [&](uint64_t id) {
    std::vector<uint64_t> ids;
    std::unique_ptr<ItemIdEnumerator> items = CreateLinkItemIdEnumerator(session, 1, 0, id);
    // A null enumerator means that nothing points at the id; it is drained as an empty list.
    if (!items) return ids;
    // `kItemIdMax` marks the end and is not an item.
    for (uint64_t next = items->NextId(); next != kItemIdMax; next = items->NextId()) {
      ids.push_back(next);
    }
    return ids;
  };
  EXPECT_EQ(drain(5), (std::vector<uint64_t>{7, 9}));
  EXPECT_EQ(drain(6), (std::vector<uint64_t>{1}));
  // An id that is not linked to, a kind without records and an unknown second key each give null,
  // not an enumerator that ends at once.
  EXPECT_EQ(CreateLinkItemIdEnumerator(session, 1, 0, 4), nullptr);
  EXPECT_EQ(CreateLinkItemIdEnumerator(session, 2, 0, 5), nullptr);
  EXPECT_EQ(CreateLinkItemIdEnumerator(session, 1, 128, 5), nullptr);
}

}  // namespace
}  // namespace ArchiveApi
