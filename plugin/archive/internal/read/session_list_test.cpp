/*
 * Checks the session loader and the merge on archive bytes built in memory. SessionsFile puts the
 * bytes behind a fake file, a stream manager and an empty list; a test then preloads the list and
 * looks at the result, the sessions kept, the tail state or the links. Damage cases flip or cut
 * bytes of whole units, while a unit with a false content size and a stream that reads short once
 * reach the broken session paths. Shared fixtures are also cut and flipped throughout, and
 * compared with a separate block walker.
 */
#include "plugin/archive/internal/read/session_list.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/block/block_format.h"
#include "plugin/archive/block/testing/archive_testing.h"
#include "plugin/archive/block/testing/unit_blocks.h"
#include "plugin/archive/testing/record_builder.h"
#include "plugin/archive/testing/session_fixtures.h"
#include "plugin/file/model/testing/fake_file.h"

namespace ArchiveApi {
namespace {

using archive_testing::MetadataUnit;
using archive_testing::RecordBuilder;
using archive_testing::U32;
using archive_testing::U64;

// Member order matters: the manager is built over `file` and the list over `manager`, so each must
// be declared after the one it refers to.
struct SessionsFile {
  explicit SessionsFile(std::string bytes)
      : file(std::move(bytes)),
        manager(file, true, kMetadataUnitCacheBytes, nullptr),
        list(manager) {
    manager.UpdateFormatVersion(517);
  }
  // Without a walk, an unfinished or broken newest session takes the last id of the session before
  // it, or 0 if there is none.
  SessionLoad Preload(const SessionItemWalk& walk = nullptr) {
    return PreloadSessions(list, links, walk);
  }

  file_testing::FakeFile file;
  InputStreamManager manager;
  InputSessionList list;
  std::vector<LinkRecord> links;
};

// One unit with one whole session: a start record, the records in `more`, and a finish record with
// the last item id. Tests join such strings into an archive, and can damage one unit without
// touching its neighbours.
std::string Session(uint64_t creation, uint64_t last_id, const std::string& more = {}) {
  RecordBuilder records;
  records.Start(517, creation).Raw(more).Finish(last_id);
  return MetadataUnit(records.bytes());
}

// 0 stands for no error, so a comparison with a real code also fails when nothing is thrown.
uint32_t ThrownCode(SessionsFile& archive) {
  try {
    archive.Preload();
  } catch (const Common::Error& error) {
    return error.GetCode();
  }
  return 0;
}

TEST(PreloadSessions, SessionsAndTheTailState) {
  const std::string first = Session(1, 10);
  const std::string second = Session(2, 20);
  std::string damaged_trailer = second;
  // Flips one bit in the unit's last byte, which belongs to the trailer; the length stays right.
  damaged_trailer.back() ^= 0x10;
  struct Case {
    const char* name;
    std::string bytes;
    SessionLoad result;
    size_t sessions;
    uint32_t tail;
    uint64_t last_id;
  };
  // The empty file still gives one session, and its last id is kItemIdMax because no record set
  // it. The revert block takes back the second session and leaves a clean tail. With damage before
  // a valid block, session 3 stays unread and the tail state tells that more follows.
  const Case cases[] = {
      {"empty", "", SessionLoad::kNoSession, 1, kTailClean, kItemIdMax},
      {"two sessions", first + second, SessionLoad::kComplete, 2, kTailClean, 20},
      {"a reverted block", first + second + MetadataUnit("", true, 0x10), SessionLoad::kComplete, 1,
       kTailClean, 10},
      {"a cut last block", first + second.substr(0, 100), SessionLoad::kComplete, 1,
       kTailDroppedLast, 10},
      {"a valid block after damage", first + damaged_trailer + Session(3, 30),
       SessionLoad::kComplete, 1, kTailDamageBeforeMore, 10},
      {"format 0x2FF", MetadataUnit(RecordBuilder().Start(0x2FF).Finish(4).bytes()),
       SessionLoad::kComplete, 1, kTailClean, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionsFile archive(c.bytes);
    EXPECT_EQ(archive.Preload(), c.result);
    EXPECT_EQ(archive.list.sessions().size(), c.sessions);
    EXPECT_EQ(archive.list.GetTailState(), c.tail);
    ASSERT_NE(archive.list.GetLastInputSession(), nullptr);
    EXPECT_EQ(archive.list.GetLastInputSession()->GetLastItemId(), c.last_id);
  }
}

// A unit in the middle whose check header or trailer fails ends the metadata there: nothing after
// it is read (tail state 2, which an append refuses), so no later session shows without it.
TEST(PreloadSessions, DamageInTheMiddleEndsTheMetadata) {
  const std::string first = Session(1, 10);
  const std::string second = Session(2, 20);
  const std::string third = Session(3, 30);
  // Offsets of the check header and the trailer in the middle unit; the loop below flips the
  // lowest and then the highest bit of each.
  std::vector<size_t> bytes;
  for (size_t at = 0; at < kCheckHeaderBytes; ++at) bytes.push_back(at);
  for (size_t at = second.size() - kTrailerBytes; at < second.size(); ++at) bytes.push_back(at);
  for (size_t at : bytes) {
    for (uint8_t mask : {0x01, 0x80}) {
      SCOPED_TRACE(std::to_string(at) + " mask " + std::to_string(mask));
      std::string damaged = second;
      damaged[at] = static_cast<char>(damaged[at] ^ mask);
      SessionsFile archive(first + damaged + third);
      archive.Preload();
      EXPECT_EQ(archive.list.sessions().size(), 1u);
      EXPECT_EQ(archive.list.GetTailState(), kTailDamageBeforeMore);
      ASSERT_NE(archive.list.GetLastInputSession(), nullptr);
      EXPECT_EQ(archive.list.GetLastInputSession()->GetLastItemId(), 10u);
    }
  }
}

// A last unit that is all there but fails its check (its trailer, or its content under a matching
// trailer) is damage, not a cut: tail state 3, which the reader warns of and an append refuses.
// Only a unit shorter than its header says is a cut, withdrawn by the next append.
TEST(PreloadSessions, AWholeLastUnitThatFailsItsCheckIsDamage) {
  const std::string first = Session(1, 10);
  const std::string second = Session(2, 20);
  const size_t trailer = second.size() - kTrailerBytes;
  struct Case {
    std::string label;
    std::string last;
    uint32_t tail;
  };
  std::vector<Case> cases;
  for (size_t at = trailer; at < second.size(); ++at) {
    std::string damaged = second;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
    cases.push_back({"trailer byte " + std::to_string(at), damaged, kTailDamagedLast});
  }
  // Six content bytes, 0, 7, 14, 21, 28 and 35 places after the check header, while the trailer
  // stays as written.
  for (size_t at = kCheckHeaderBytes; at < kCheckHeaderBytes + 36; at += 7) {
    std::string damaged = second;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x5A);
    cases.push_back({"content byte " + std::to_string(at), damaged, kTailDamagedLast});
  }
  // Bytes that form no block must not turn this into kTailDamageBeforeMore, the state for damage
  // with a valid block behind it.
  std::string followed = second;
  followed[trailer] ^= 0x01;
  cases.push_back(
      {"followed by bytes without a block", followed + std::string(200, '\x5A'), kTailDamagedLast});
  // The shortest cut keeps the whole check header, since it takes the header to tell that the unit
  // should be longer.
  for (size_t size = kCheckHeaderBytes; size < second.size(); size += 5) {
    cases.push_back({"cut to " + std::to_string(size), second.substr(0, size), kTailDroppedLast});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SessionsFile archive(first + c.last);
    archive.Preload();
    EXPECT_EQ(archive.list.GetTailState(), c.tail);
    ASSERT_NE(archive.list.GetLastInputSession(), nullptr);
    EXPECT_EQ(archive.list.GetLastInputSession()->GetLastItemId(), 10u) << "not read either way";
  }
}

// Bytes that hold no block at the end (a write cut inside a header) are dropped like a cut last
// block, so that the next append withdraws them with a revert marker before going on.
TEST(PreloadSessions, BytesWithoutABlockAtTheEndAreDropped) {
  const std::string first = Session(1, 10);
  const std::string garbage(200, '\x5A');
  struct Case {
    const char* name;
    std::string bytes;
    size_t sessions;
    uint32_t tail;
  };
  // The same garbage ends in three ways, depending on what follows it. The 56 zeros bring its 200
  // bytes to 256, twice the 128-byte padding used for units here, so that the next block starts on
  // a padding boundary. Only the revert marker lets session 2 be read.
  const Case cases[] = {
      {"at the end", first + garbage, 1, kTailDroppedLast},
      {"withdrawn by a revert marker",
       first + garbage + std::string(56, '\0') + MetadataUnit("", true, 0x10) + Session(2, 20), 2,
       kTailClean},
      {"followed by a session", first + garbage + std::string(56, '\0') + Session(2, 20), 1,
       kTailDamageBeforeMore},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionsFile archive(c.bytes);
    archive.Preload();
    EXPECT_EQ(archive.list.sessions().size(), c.sessions);
    EXPECT_EQ(archive.list.GetTailState(), c.tail);
  }
}

TEST(PreloadSessions, UnsupportedFormatAndABrokenSession) {
  // 0x300 lies right above 0x2FF, which loads in the first test, so the two pin down the limit.
  SessionsFile unsupported(MetadataUnit(RecordBuilder().Start(0x300).Finish(4).bytes()));
  EXPECT_EQ(ThrownCode(unsupported), kUnsupportedVersionError);
  // The unit's content word claims ten bytes more than it holds: the session breaks there.
  const std::string records = RecordBuilder().Start().bytes();
  const std::string content_word =
      U32(MakeBlockHeaderWord(0x80, 0, static_cast<uint32_t>(records.size() + 10)));
  const std::string cut = archive_testing::MakeUnitBlock(
      {.type = 0x80, .content = content_word + records, .check_header = true, .padding_unit = 128});
  // A short read ends the sequential stream for good: what follows is never read.
  SessionsFile broken(cut + Session(2, 20));
  EXPECT_EQ(broken.Preload(), SessionLoad::kBroken);
  ASSERT_EQ(broken.list.sessions().size(), 1u);
  EXPECT_TRUE(broken.list.GetLastInputSession()->item_tree().IsIncomplete());
  // There is no walk and no older session, so the id is fixed to 0 and does not stay at
  // kItemIdMax.
  EXPECT_EQ(broken.list.GetLastInputSession()->GetLastItemId(), 0u);
}

// The sequential stream ends for good at its first short read, so only a stream that reads short
// once and then goes on can put a session behind a broken one; no archive may hold that.
class ShortReadOnceAt : public SequenceInputStream {
 public:
  ShortReadOnceAt(SessionsFile& archive, uint32_t offset_in_unit)
      : SequenceInputStream(archive.manager,
                            std::make_unique<MetadataStreamProducer>(
                                archive.manager, archive.list.end(), archive.list.tail_state())),
        offset_in_unit_(offset_in_unit) {}
  uint32_t Read(void* destination, uint32_t count) override {
    // Fires only when a read starts exactly at the offset. Returning 0 without calling the base
    // leaves the position alone, so the next read goes on from the same place, this time uncut.
    if (!cut_ && GetAbsolutePosition().offset_in_unit == offset_in_unit_) {
      cut_ = true;
      return 0;
    }
    return SequenceInputStream::Read(destination, count);
  }

 private:
  uint32_t offset_in_unit_;
  bool cut_ = false;
};

TEST(PreloadSessions, SessionAfterABrokenOneIsCorrupt) {
  RecordBuilder records;
  records.Start(517, 1);
  // The 4 bytes of the content word come before the records. With a start record of n bytes the
  // short read falls at 4 + n, between the two start records, so the first session breaks and the
  // second follows it.
  const uint32_t header_end = static_cast<uint32_t>(4 + records.bytes().size());
  records.Start(517, 2).Finish(20);
  SessionsFile archive(MetadataUnit(records.bytes()));
  ShortReadOnceAt stream(archive, header_end);
  try {
    PreloadSessions(archive.list, stream, archive.links, nullptr);
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), kStreamCorruptedError);
  }
  // The broken session was added before the error; the one behind it never was.
  ASSERT_EQ(archive.list.sessions().size(), 1u);
  EXPECT_TRUE(archive.list.GetLastInputSession()->item_tree().IsIncomplete());
}

// Gives out the ids in order and then kItemIdMax on every further call, the value that ends the
// loader's walk.
class ListedIds : public ItemIdEnumerator {
 public:
  explicit ListedIds(std::vector<uint64_t> ids) : ids_(std::move(ids)) {}
  uint64_t NextId() override { return at_ < ids_.size() ? ids_[at_++] : kItemIdMax; }

 private:
  std::vector<uint64_t> ids_;
  size_t at_ = 0;
};

TEST(PreloadSessions, UnfinishedNewestSessionGetsTheLargestIdItReached) {
  RecordBuilder unfinished;
  unfinished.Start(517, 2).Finish(12, 12);
  SessionsFile archive(Session(1, 10) + MetadataUnit(unfinished.bytes()));
  // The ids come unsorted, so 17 is the answer only if the loader keeps the maximum: the last id
  // returned is 13, and the older session ends at 10.
  EXPECT_EQ(archive.Preload([](InputSession&) {
    return std::make_unique<ListedIds>(std::vector<uint64_t>{11, 17, 13});
  }),
            SessionLoad::kUnfinished);
  EXPECT_EQ(archive.list.GetLastInputSession()->GetLastItemId(), 17u);
}

TEST(PreloadSessions, LinksOfKindOneAreCollected) {
  // Positions are listed by linked item: 5 links to 6, which lies at {4096, 12}, and 7 links to 8
  // at {0, 4}. The pair {5, 9} belongs to kind 2 and must not appear among the links.
  const std::string links =
      RecordBuilder()
          .Record(80, archive_testing::LinksBody(1, {{5, 6}, {7, 8}}, {{6, 4096, 12}, {8, 0, 4}}))
          .Record(80, archive_testing::LinksBody(2, {{5, 9}}, {}))
          .bytes();
  SessionsFile archive(Session(1, 10, links));
  EXPECT_EQ(archive.Preload(), SessionLoad::kComplete);
  ASSERT_EQ(archive.links.size(), 2u);
  EXPECT_EQ(archive.links[0].item_id, 5u);
  EXPECT_EQ(archive.links[0].linked_item_id, 6u);
  EXPECT_EQ(archive.links[0].position, (StreamPosition{4096, 12}));
  EXPECT_EQ(archive.links[1].position, (StreamPosition{0, 4}));
}

TEST(TotalSession, MergesOldestFirst) {
  // Both sessions count item 7 at index 0, with 5 in the older and 3 in the newer, so the total
  // must hold 3.
  const std::string counts_5 =
      RecordBuilder().Record(74, U64(7) + U32(1) + U32(0) + U32(5)).bytes();
  const std::string counts_3 =
      RecordBuilder().Record(74, U64(7) + U32(1) + U32(0) + U32(3)).bytes();
  const std::string value = "kept";
  const std::string first_more =
      counts_5 + RecordBuilder()
                     .Record(96, U64(100) + U64(1))
                     .Record(144, U64(150))
                     .Record(128, U32(0) + archive_testing::U16(4) + value)
                     .bytes();
  // Record 96 raises the data size from 100 to 250, and record 144 lowers the high-water mark from
  // 150 to 140; the total takes the newer value in both cases. Record 72 invalidates item 99.
  const std::string second_more = counts_3 + RecordBuilder()
                                                 .Record(96, U64(250) + U64(2))
                                                 .Record(144, U64(140))
                                                 .Record(72, U64(99))
                                                 .bytes();
  SessionsFile archive(Session(1, 10, first_more) + Session(2, 20, second_more));
  ASSERT_EQ(archive.Preload(), SessionLoad::kComplete);
  std::unique_ptr<InputSession> total = GetTotalSession(archive.list);
  EXPECT_EQ(total->GetLastItemId(), 20u);
  EXPECT_EQ(total->GetDataSize(0), 250u);
  EXPECT_EQ(total->GetDataSize(kHighWaterMarkKind), 140u);
  EXPECT_EQ(total->GetFormatVersion(), 517);
  const AttributeCounts expected = {{7, {{0, 3}}}};
  EXPECT_EQ(total->attribute_counts(), expected);
  EXPECT_NE(total->GetInvalidateSupp().IsItemInvalidated(99), 0);
  KeyTypes::Value got;
  // Only the older session stores this value, so finding it by its digest shows that properties
  // outlive the merge.
  EXPECT_TRUE(total->GetKeyValueStorage()->GetValue(
      DigestKey(KeyTypes::Value(value.begin(), value.end())), got));

  struct SizesCase {
    uint64_t item_id;
    std::array<uint64_t, 3> expected;
  };
  // The triples fit a size, its growth over the session before, and the growth of the high-water
  // mark. Items 5 and 9 fall in the first session: 100, 100, 150. Item 10 already counts for the
  // second, as a last id is an exclusive bound: 250, then 250 - 100 = 150, then 0 because the mark
  // fell. Item 20 lies past both sessions and gives zeros.
  const SizesCase sizes[] = {
      {5, {100, 100, 150}}, {9, {100, 100, 150}}, {10, {250, 150, 0}},
      {19, {250, 150, 0}},  {20, {0, 0, 0}},
  };
  for (const SizesCase& c : sizes) {
    EXPECT_EQ(total->FindSessionSizes(c.item_id), c.expected) << c.item_id;
  }

  // This list is never preloaded, the way to get one with no session, since loading even an empty
  // file adds one.
  InputSessionList empty(archive.manager);
  try {
    GetTotalSession(empty);
    ADD_FAILURE() << "an empty list was merged";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), kInvalidApiUsageError);
  }
}

// Every cut point and every single-byte flip of the fixtures: only engine errors come out.
TEST(PreloadSessions, DamagedMetadataOnlyGivesEngineErrors) {
  // A read that succeeds is fine too, and an exception of another type escapes the catch and fails
  // the test. The shift keeps the upper part of the code: 0x1703E8 >> 16 is 0x17.
  auto read = [](const std::string& bytes) {
    try {
      archive_testing::ReadWholeMetadata(bytes);
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetCode() >> 16, 0x17u) << std::hex << error.GetCode();
    }
  };
  for (const std::string& bytes : archive_testing::SessionFixtures()) {
    ASSERT_NO_THROW(archive_testing::ReadWholeMetadata(bytes));
    for (size_t cut = 0; cut < bytes.size(); ++cut) read(bytes.substr(0, cut));
    for (size_t at = 0; at < bytes.size(); ++at) {
      std::string flipped = bytes;
      // The flipped bit moves with the offset, bit 0 at byte 0, bit 7 at byte 7 and bit 0 again at
      // byte 8, so one flip per byte still covers each bit place.
      flipped[at] = static_cast<char>(flipped[at] ^ (1 << (at % 8)));
      read(flipped);
    }
  }
}

// The walker reads the fixtures from the record tables alone; it and the loader must agree.
TEST(PreloadSessions, AgreesWithTheBlockWalker) {
  for (const std::string& bytes : archive_testing::SessionFixtures()) {
    const archive_testing::BlockWalk walk =
        archive_testing::RunBlockWalk(bytes, "--padding 128 --sessions");
    ASSERT_EQ(walk.exit_code, 0) << walk.output;
    struct Walked {
      uint32_t format;
      uint32_t result;
      uint64_t last;
    };
    std::vector<Walked> sessions;
    std::vector<std::string> values;
    std::vector<uint64_t> unit_info_entries;
    std::istringstream lines(walk.output);
    // The number of fields sscanf filled tells whether a line has one of the three forms in full;
    // other lines are passed over.
    for (std::string line; std::getline(lines, line);) {
      Walked w{};
      unsigned long long created = 0;
      unsigned long long last = 0;
      unsigned long long first = 0;
      unsigned long long entries = 0;
      char md5[33] = {};
      unsigned size = 0;
      if (std::sscanf(line.c_str(), "session format=%u created=%llu result=%u last=%llu", &w.format,
                      &created, &w.result, &last) == 4) {
        w.last = last;
        sessions.push_back(w);
      } else if (std::sscanf(line.c_str(), "keyvalue size=%u md5=%32s", &size, md5) == 2) {
        values.push_back(md5);
      } else if (std::sscanf(line.c_str(), "unitinfo first=%llu last=%llu entries=%llu", &first,
                             &last, &entries) == 3) {
        unit_info_entries.push_back(entries);
      }
    }
    // Every fixture holds two sessions, properties and unit information.
    ASSERT_EQ(sessions.size(), 2u) << walk.output;
    EXPECT_EQ(values.size(), 1u);
    EXPECT_EQ(unit_info_entries.size(), 1u);
    SessionsFile archive(bytes);
    const SessionLoad result = archive.Preload();
    ASSERT_EQ(archive.list.sessions().size(), sessions.size()) << walk.output;
    for (size_t i = 0; i < sessions.size(); ++i) {
      SCOPED_TRACE(i);
      const InputSession& session = *archive.list.sessions()[i];
      EXPECT_EQ(session.GetFormatVersion(), sessions[i].format);
      if (sessions[i].result == 0) {
        EXPECT_EQ(session.GetLastItemId(), sessions[i].last);  // unfinished ones are fixed
      }
    }
    // The enum's values must keep matching the result numbers that the walker prints.
    EXPECT_EQ(static_cast<uint32_t>(result), sessions.back().result);
    std::unique_ptr<InputSession> total = GetTotalSession(archive.list);
    for (const std::string& md5 : values) {
      KeyTypes::Key key{};
      for (size_t i = 0; i < key.size(); ++i) {
        // Two hex digits make one key byte, so a text starting with "a3" gives key[0] = 0xA3.
        key[i] = static_cast<uint8_t>(std::stoi(md5.substr(2 * i, 2), nullptr, 16));
      }
      KeyTypes::Value value;
      EXPECT_TRUE(total->GetKeyValueStorage()->GetValue(key, value)) << md5;
    }
    std::vector<uint64_t> loaded_entries;
    for (const auto& [first, range] : total->GetUnitInfoMap()) {
      // Compares how many entries each merged range holds, not what is in them.
      loaded_entries.push_back(range->Entries().size());
    }
    EXPECT_EQ(loaded_entries, unit_info_entries);
  }
}

}  // namespace
}  // namespace ArchiveApi
