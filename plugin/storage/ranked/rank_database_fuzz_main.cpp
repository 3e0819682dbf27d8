// libFuzzer target: a ranked storage with one file crafted. A small backup (properties, a blob,
// references, a second rank) is written once into a directory host archive; each input then
// replaces one of its files (the first byte chooses which) and the whole storage is read: every
// item, its properties, blobs and children, references included. Reading either succeeds or
// raises a Common::Error; any other exception, a crash or a walk without end is a finding.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/hostcommon/error.h"
#include "plugin/foundation/text/buffer.h"
#include "plugin/items/item_by_uid_finder.h"
#include "plugin/items/link_resolver.h"
#include "plugin/places/archive_place_over_archive.h"
#include "plugin/places/testing/directory_host_archive.h"
#include "plugin/storage/ranked/ranked_storage_opening.h"
#include "plugin/storage/ranked/testing/fixed_chain_coordinator.h"

namespace {

using AppBackup::ItemUid;

// The walk's own bounds: a crafted storage may hold a wide or deep tree that is not endless.
constexpr int kMaxDepth = 64;
constexpr int kMaxItems = 2000;

const char* const kFiles[] = {
    "metadata.sqlite",
    "bunch_1_rank_1_meta.sqlite",
    "bunch_1_rank_2_meta.sqlite",
    "bunch_1_rank_3_meta.sqlite",
    "bunch_1_rank_2_blob",
};

AppBackup::PropertyMapHolder Props(AppBackup::PropertyMap map) {
  return std::make_shared<AppBackup::PropertyMap>(std::move(map));
}

std::shared_ptr<AppBackup::LinkResolver> NewResolver() {
  return std::make_shared<AppBackup::LinkResolver>(std::make_shared<AppBackup::ItemByUidFinder>(),
                                                   std::weak_ptr<AppBackup::ItemReader>());
}

// The archive directory, the seed files' bytes and the host archive over the directory.
struct Fixture {
  std::string directory;
  std::vector<std::string> seeds;
  std::unique_ptr<session_testing::DirectoryHostArchive> host;
};

void WriteSeedBackup(const std::shared_ptr<AppBackup::ArchivePlace>& place) {
  AppBackup::StorageCandidate storage = AppBackup::OpenSqliteRankedStorage(place, 1, {});
  storage.Writer->SetCoordinator(std::make_shared<ranked_testing::FixedChainCoordinator>(1));
  auto root = storage.Writer->OpenRoot(Props({}), NewResolver());
  auto session = root->CreateChild(0, ItemUid{u"s", 1, 100});
  session->WriteProperties(0, Props({{"BackupId", std::string("b")}}));
  for (const char16_t* name : {u"a", u"b"}) {
    auto item = session->CreateChild(1, ItemUid{name, 2, 100});
    item->WriteProperties(0, Props({{"name", std::u16string(name)}, {"size", std::uint64_t{3}}}));
    AppBackup::BlobRecord blob{{1, 2}, CreateBufferOverBlob(std::vector<std::uint8_t>(300, 'x'))};
    item->WriteBlob(blob);
    auto child = item->CreateChild(3, ItemUid{u"c", 3, 100});
    child->WriteProperties(1, Props({{"flag", true}}));
    child->Close();
    item->AddChildReference(name == std::u16string(u"a") ? u"s/b/c" : u"s/a/c");
    item->Close();
  }
  session->Close();
  root->Close();
  storage.Writer->Save();
  storage.Writer->Close(0);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

Fixture& GetFixture() {
  static Fixture fixture = [] {
    Fixture made;
    char root[] = "/tmp/rank_database_fuzz.XXXXXX";
    made.directory = mkdtemp(root);
    const std::string temp = made.directory + "/app_temp";
    mkdir(temp.c_str(), 0700);
    setenv("APP_TEMP_DIR", temp.c_str(), 1);
    made.directory += "/archive";
    mkdir(made.directory.c_str(), 0700);
    made.host = std::make_unique<session_testing::DirectoryHostArchive>(made.directory);
    WriteSeedBackup(AppBackup::CreateArchivePlaceOverArchive(made.host.get(), u"host://fuzz"));
    for (const char* name : kFiles) made.seeds.push_back(ReadFile(made.directory + "/" + name));
    return made;
  }();
  return fixture;
}

void Walk(const AppBackup::ItemReader& item, int depth, int& visited) {
  if (depth > kMaxDepth || ++visited > kMaxItems) return;
  std::vector<std::uint32_t> ranks;
  item.GetAttributeRanks(ranks);
  for (const std::uint32_t rank : ranks) {
    AppBackup::PropertyMapHolder properties;
    item.ReadProperties(rank, properties);
  }
  std::vector<AppBackup::BlockInfo> blobs;
  item.GetBlobInfos(blobs);
  for (const AppBackup::BlockInfo& blob : blobs) {
    const std::unique_ptr<AppBackup::InputStream> stream = item.ReadBlob(blob.tag);
    for (int reads = 0; reads < 64 && stream->Read(4096)->GetDataSize() > 0; ++reads) {
    }
  }
  item.FindChild(ItemUid{u"c", 0, 0});
  for (auto children = item.GetChildren(); children->IsValid(); children->MoveNext()) {
    Walk(*children->GetValue(), depth + 1, visited);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& fixture = GetFixture();
  if (size == 0) return 0;
  const std::size_t chosen = data[0] % std::size(kFiles);
  for (std::size_t i = 0; i < std::size(kFiles); ++i) {
    const std::string path = fixture.directory + "/" + kFiles[i];
    if (i == chosen) {
      WriteFile(path, data + 1, size - 1);
    } else {
      const std::string& seed = fixture.seeds[i];
      WriteFile(path, reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size());
    }
  }
  try {
    const std::shared_ptr<AppBackup::ArchivePlace> place =
        AppBackup::CreateArchivePlaceOverArchive(fixture.host.get(), u"host://fuzz");
    AppBackup::StorageCandidate storage = AppBackup::OpenSqliteRankedStorage(place, 0, {});
    if (storage.Reader == nullptr) return 0;
    storage.Reader->SetCoordinator(std::make_shared<ranked_testing::FixedChainCoordinator>(0));
    const std::shared_ptr<AppBackup::ItemByUidFinder> finder =
        std::make_shared<AppBackup::ItemByUidFinder>();
    const auto resolver =
        std::make_shared<AppBackup::LinkResolver>(finder, std::weak_ptr<AppBackup::ItemReader>());
    try {
      const AppBackup::ItemReaderPtr root = storage.Reader->OpenRootReader(resolver);
      resolver->SetRoot(root);
      int visited = 0;
      Walk(*root, 0, visited);
    } catch (const Common::Error&) {
    }
    // The cached readers hold the resolver: the session's close clears them, and so does this.
    finder->ClearItemReaderCache();
  } catch (const Common::Error&) {
  }
  return 0;
}
