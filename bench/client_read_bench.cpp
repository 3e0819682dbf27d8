// The client read road against the query engine alone:
// - a tree of 125,125 items (125 sites of 1,000 files each) selected back through
//   ArchiveSession::SelectItems (selection reader, session bridge, read session, items view;
//   frames of 1,000), next to the generic query processor enumerating the same selection
//   (target: within 2x);
// - a 64 MiB blob read in 1 MiB blocks through the data reader's stream (bridge, read session,
//   view), next to the storage reader's own stream; both in MB/s.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "bench/bench_main.h"
#include "plugin/bridge/testing/read_fixtures.h"
#include "plugin/client/simple_archive_session.h"
#include "plugin/items/testing/fake_tree_storage.h"
#include "plugin/protocol/testing/recording_bridge.h"

namespace {

using namespace AppBackup;

constexpr int kSites = 125;
constexpr int kFilesPerSite = 1000;
// Leaves out the root and the blob item that TheTree adds. A change to the tree's shape must be
// matched here, or both item rows fail in ReportItems.
constexpr std::uint64_t kItems = kSites + kSites * kFilesPerSite;
constexpr std::uint64_t kBlobBytes = 64 << 20;
constexpr std::uint64_t kBlockBytes = 1 << 20;
constexpr std::uint8_t kBlobTag = 1;

std::u16string NameOf(const char* prefix, int index) {
  const std::string text = prefix + std::to_string(index);
  return std::u16string(text.begin(), text.end());
}

// Built once, on the first call, and then kept for the run. The benchmarks make that call ahead of
// their timed loops, so building is not measured.
testing::FakeTreeStorage& TheTree() {
  static testing::FakeTreeStorage tree([] {
    testing::FakeItem root{.name = u"root"};
    for (int site = 0; site < kSites; ++site) {
      // The folder is a reference into root.children, so it is filled before the next site is
      // added: growth of that container may move its elements.
      testing::FakeItem& folder = root.children.emplace_back(testing::FakeItem{
          .name = NameOf("site", site), .properties = {{0, {{"Size", std::uint64_t(site)}}}}});
      for (int file = 0; file < kFilesPerSite; ++file) {
        folder.children.push_back({.name = NameOf("file", file)});
      }
    }
    // The blob sits beside the sites, so a walk over the descendants meets it too and sees 125,126
    // items.
    root.children.push_back({.name = u"blob", .blobs = {{kBlobTag, std::string(kBlobBytes, 'b')}}});
    return root;
  }());
  return tree;
}

ItemSelection Select(std::uint32_t traversal, std::u16string start = u"") {
  ItemQuery query;
  query.What.Traversal = traversal;
  query.What.StartPath = std::move(start);
  return ItemSelection{.Queries = {query}, .Options = {}};
}

// A read-only session over a bridge that hands reads to a read session over the tree.
std::unique_ptr<ArchiveSession> OpenSession() {
  auto bridge = std::make_shared<testing::RecordingBridge>();
  bridge->ForwardReads(testing::CreateTreeReadSession(
      std::make_shared<testing::TreeProcessorFactory>(TheTree().OpenReader()),
      CreateStandardCanceller()));
  ArchiveSessionOptions options;
  options.Options = std::make_shared<PropertyMap>();
  return CreateSimpleArchiveSession(bridge, u"bench", 0, options, CreateStandardCanceller());
}

// The count covers all rounds together: 3 iterations must give 3 * 125,125 = 375,375. A reader
// that stops early or yields an extra item fails the row.
void ReportItems(benchmark::State& state, std::uint64_t seen) {
  if (seen != kItems * state.iterations()) state.SkipWithError("not every item was selected");
  state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_SelectItemsThroughTheSession(benchmark::State& state) {
  const std::unique_ptr<ArchiveSession> session = OpenSession();
  const ItemSelection selection = Select(Descendants);
  std::uint64_t seen = 0;
  for (auto _ : state) {
    // Each round selects anew, so opening the view is timed along with its frames. Reading the
    // name makes the loop touch each item, and an empty name goes uncounted, which fails the row.
    for (auto reader = session->SelectItems(selection); reader->IsValid(); reader->MoveNext()) {
      seen += reader->GetUid().name.empty() ? 0 : 1;
    }
  }
  ReportItems(state, seen - state.iterations());  // the blob's item is no part of the tree
}
BENCHMARK(BM_SelectItemsThroughTheSession)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_GenericProcessorEnumeration(benchmark::State& state) {
  const ItemReaderPtr root = TheTree().OpenReader();
  const ItemSelection selection = Select(Descendants);
  const std::shared_ptr<Canceller> canceller = CreateStandardCanceller();
  std::uint64_t seen = 0;
  for (auto _ : state) {
    // A processor is built per round, inside the timing, because the query is added to it: one
    // kept across rounds would be given a further query each time.
    std::unique_ptr<BatchQueryProcessor> processor = CreateGenericQueryProcessor(nullptr, root);
    processor->AddQuery(selection.Queries.front());
    std::unique_ptr<QueryResultEnumerator> results =
        processor->ProcessQueries(selection.Options, canceller);
    for (auto items = results->GetValue(); items->IsValid(); items->MoveNext()) {
      seen += items->GetValue().Path->GetPath().empty() ? 0 : 1;
    }
  }
  ReportItems(state, seen - state.iterations());
}
BENCHMARK(BM_GenericProcessorEnumeration)->Unit(benchmark::kMillisecond)->Iterations(3);

void ReportBytes(benchmark::State& state, std::uint64_t read) {
  if (read != kBlobBytes * state.iterations()) state.SkipWithError("the blob was not read whole");
  state.SetBytesProcessed(static_cast<std::int64_t>(read));
}

void BM_BlobThroughTheDataReader(benchmark::State& state) {
  const std::unique_ptr<ArchiveSession> session = OpenSession();
  const ItemSelection selection = Select(Self, u"blob");
  std::uint64_t read = 0;
  for (auto _ : state) {
    std::unique_ptr<ItemsReader> reader = session->SelectItems(selection);
    // The selection is the blob's item alone and a new reader already stands on its first item, so
    // no MoveNext is needed. Selecting is timed here, unlike the lookup in the storage reader's
    // row.
    std::unique_ptr<InputStream> blob = reader->CreateDataReader()->ReadBlob(kBlobTag);
    // The starting 1 only lets the loop begin; the body overwrites it before it could be added to
    // the sum. An empty buffer ends the loop: with full blocks, 64 reads bring data and the 65th
    // brings none. The end must come as a buffer of size 0, not as null, since the result is
    // dereferenced at once.
    for (std::uint64_t got = 1; got != 0; read += got) got = blob->Read(kBlockBytes)->GetDataSize();
  }
  ReportBytes(state, read);
}
BENCHMARK(BM_BlobThroughTheDataReader)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BlobFromTheStorageReader(benchmark::State& state) {
  // Found once, ahead of the timing, so that the row measures opening and reading the stream
  // alone.
  const ItemReaderPtr item = TheTree().OpenReader()->FindChild(ItemUid{u"blob"});
  std::uint64_t read = 0;
  for (auto _ : state) {
    std::unique_ptr<InputStream> blob = item->ReadBlob(kBlobTag);
    for (std::uint64_t got = 1; got != 0; read += got) got = blob->Read(kBlockBytes)->GetDataSize();
  }
  ReportBytes(state, read);
}
BENCHMARK(BM_BlobFromTheStorageReader)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

TARVO_BENCHMARK_MAIN({"BM_SelectItemsThroughTheSession", "BM_GenericProcessorEnumeration", 2.0},
                     {"BM_BlobThroughTheDataReader", "BM_BlobFromTheStorageReader"});
