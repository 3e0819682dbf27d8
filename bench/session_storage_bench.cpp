// The common root writer of the item layer: 100,000 items written through `CommonRootItemWriter`
// into the in-memory tree next to the same items written to the tree's writer directly (target:
// at most 1.25 times). Also the default session information record and a session item's property
// map written and read, next to the bare flat serializer calls that make the same bytes.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "bench/bench_main.h"
#include "plugin/items/item_properties.h"
#include "plugin/items/session_constants.h"
#include "plugin/items/session_info.h"
#include "plugin/items/session_item_wrappers.h"
#include "plugin/items/testing/fake_tree_storage.h"
#include "plugin/serialize/flat_deserializer.h"
#include "plugin/serialize/flat_serializer.h"
#include "plugin/serialize/property_records.h"

namespace {

using AppBackup::PropertyBytes;
using AppBackup::PropertyMap;

// Item count shared by both writer rows. Each multiplies its iterations by it for the items per
// second, so changing it keeps the two comparable.
constexpr int kItems = 100'000;

// Takes the writer by its base interface, so both rows run exactly this loop and differ only in
// the writer behind `root`.
void WriteItems(AppBackup::ItemWriter& root) {
  for (int i = 0; i < kItems; ++i) {
    // The last letter cycles through the alphabet, so names repeat every 26 items: 0 and 26 are
    // both "itema", 27 is "itemb". The third field, `i`, is what differs from item to item.
    auto child = root.CreateChild(0, {u"item" + std::u16string(1, char16_t(u'a' + i % 26)), 1, i});
    // A new map is allocated for each item, a cost that falls equally on both rows.
    child->WriteProperties(
        0, std::make_shared<PropertyMap>(PropertyMap{{"TotalSize", std::uint64_t(i)}}));
    child->Close();
  }
}

// Building and destroying the tree are timed along with the writes, here and in the direct row.
// `root` is declared after `tree`, so it is destroyed first, while the tree it writes into still
// exists.
void BM_CommonRootWriter(benchmark::State& state) {
  for (auto _ : state) {
    AppBackup::testing::FakeTreeStorage tree({.name = u"root"});
    AppBackup::CommonRootItemWriter root(tree.OpenWriter(), {}, 8, 8u);
    WriteItems(root);
    benchmark::DoNotOptimize(tree.Root().children.size());
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_CommonRootWriter)->Unit(benchmark::kMillisecond);

void BM_DirectWriter(benchmark::State& state) {
  for (auto _ : state) {
    AppBackup::testing::FakeTreeStorage tree({.name = u"root"});
    // The temporary returned by `OpenWriter` lives until the end of this full expression, so the
    // writer outlasts all the items.
    WriteItems(*tree.OpenWriter());
    benchmark::DoNotOptimize(tree.Root().children.size());
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_DirectWriter)->Unit(benchmark::kMillisecond);

// The default record's fields, straight through the serializer.
PropertyBytes BareSessionInfo() {
  // Field numbers restart at 1 after the byte fields 1, 6 and 9, and again after the 2 inside 6.
  // The order matters: `BM_BareSessionInfoRead` takes the fields back in this same sequence.
  FlatSerializer writer(3, 7, kFlatUtf8Strings);
  writer.Reset();
  writer.WriteByteField(1);
  writer.WriteUInt32(1, 0);
  writer.WritePod(2, kFlatUInt32, std::uint32_t{0});
  writer.WritePod(3, kFlatUInt32, std::uint32_t{0});
  writer.WriteBuffer(4, kFlatBlock, nullptr, 0);
  writer.WritePod(5, kFlatFlag, std::uint8_t{0});
  writer.WriteByteField(6);
  writer.WritePod(1, kFlatFlag, std::uint8_t{1});
  writer.WriteByteField(2);
  // A zero count: this is the empty property map that `ReadPropertyMap` consumes in the bare read.
  writer.WriteUInt32(1, 0);
  writer.Write(7, u"");
  writer.WritePod(8, kFlatUInt32, std::uint32_t{8});
  writer.WriteByteField(9);
  writer.WritePod(1, kFlatFlag, std::uint8_t{0});
  return writer.TakeResult();
}

void BM_SessionInfoWrite(benchmark::State& state) {
  const AppBackup::ArchiveSessionInfo info;
  for (auto _ : state) benchmark::DoNotOptimize(AppBackup::SerializeSessionInfo(info));
  // The 57 bytes per iteration are a literal repeated in all four session information rows. Change
  // them together, or the byte rates stop being comparable.
  state.SetBytesProcessed(state.iterations() * 57);
}
BENCHMARK(BM_SessionInfoWrite);

void BM_BareSessionInfoWrite(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(BareSessionInfo());
  state.SetBytesProcessed(state.iterations() * 57);
}
BENCHMARK(BM_BareSessionInfoWrite);

void BM_SessionInfoRead(benchmark::State& state) {
  const PropertyBytes bytes = BareSessionInfo();
  for (auto _ : state) {
    // A new record each round, so parsing starts from default values and not from the previous
    // result.
    AppBackup::ArchiveSessionInfo info;
    AppBackup::ParseSessionInfo(bytes, info);
    benchmark::DoNotOptimize(info.ArchiveVersion);
  }
  state.SetBytesProcessed(state.iterations() * 57);
}
BENCHMARK(BM_SessionInfoRead);

// Reads field by field what `BareSessionInfo` wrote. `number` and `flag` are overwritten as it
// goes, so the value kept at the end is field 8's, which is 8.
void BM_BareSessionInfoRead(benchmark::State& state) {
  const PropertyBytes bytes = BareSessionInfo();
  for (auto _ : state) {
    FlatDeserializer reader(bytes.data(), bytes.size(), kFlatConvertStrings);
    std::uint32_t number = 0;
    bool flag = false;
    PropertyBytes block;
    std::u16string text;
    reader.ReadAndVerifyTag(1);
    benchmark::DoNotOptimize(reader.ReadSize(1));
    reader.ReadPod(2, kFlatUInt32, number);
    reader.ReadPod(3, kFlatUInt32, number);
    reader.ReadBlob(4, kFlatBlock, block);
    reader.ReadPod(5, kFlatFlag, flag);
    reader.ReadAndVerifyTag(6);
    // Allocated inside the loop, so the map's allocation counts in the bare row's time.
    auto properties = std::make_shared<PropertyMap>();
    reader.ReadPod(1, kFlatFlag, flag);
    reader.ReadAndVerifyTag(2);
    ReadPropertyMap(reader, *properties);
    reader.ReadString(7, text);
    reader.ReadPod(8, kFlatUInt32, number);
    reader.ReadAndVerifyTag(9);
    reader.ReadPod(1, kFlatFlag, flag);
    benchmark::DoNotOptimize(number);
  }
  state.SetBytesProcessed(state.iterations() * 57);
}
BENCHMARK(BM_BareSessionInfoRead);

// A session item's rank-0 map as a format 3 flat record.
PropertyMap SessionItemMap() {
  // 1 << 40 is 1,099,511,627,776, which needs the 64-bit type: the shift would overflow a 32-bit
  // integer.
  PropertyMap map{{AppBackup::kTotalSizeProperty, std::uint64_t{1} << 40},
                  {AppBackup::kBackupIdProperty, Common::Guid()},
                  {AppBackup::kSessionIdProperty, Common::Guid()}};
  AppBackup::WriteSessionInfoProperty(AppBackup::ArchiveSessionInfo(), map);
  return map;
}

void BM_SessionItemMapWrite(benchmark::State& state) {
  // Built once before the loop, so only the serializer's construction and the writing are timed.
  const PropertyMap map = SessionItemMap();
  for (auto _ : state) {
    FlatSerializer writer(3, 1, kFlatUtf8Strings);
    writer.Reset();
    WritePropertyMap(writer, map);
    benchmark::DoNotOptimize(writer.TakeResult());
  }
}
BENCHMARK(BM_SessionItemMapWrite);

void BM_SessionItemMapRead(benchmark::State& state) {
  FlatSerializer writer(3, 1, kFlatUtf8Strings);
  writer.Reset();
  WritePropertyMap(writer, SessionItemMap());
  // Serialized once outside the timing. `bytes` outlives every reader that is given its pointer.
  const PropertyBytes bytes = writer.TakeResult();
  for (auto _ : state) {
    FlatDeserializer reader(bytes.data(), bytes.size(), 0);
    PropertyMap map;
    ReadPropertyMap(reader, map);
    benchmark::DoNotOptimize(map.size());
  }
  // Uses the buffer's real size, so this rate follows changes to the map.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_SessionItemMapRead);

}  // namespace

// Each entry names a row, then its baseline, by benchmark function name, so renaming a function
// means editing it here too. With 1.25, a direct write of 100 ms allows 125 ms through the root
// writer. The two session information pairs give no ratio.
TARVO_BENCHMARK_MAIN({"BM_CommonRootWriter", "BM_DirectWriter", 1.25},
                     {"BM_SessionInfoWrite", "BM_BareSessionInfoWrite"},
                     {"BM_SessionInfoRead", "BM_BareSessionInfoRead"})
