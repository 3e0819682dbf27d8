// libFuzzer target: an Archive2 storage with one file crafted. Two small backups (properties,
// blobs, a child reference into the first) are written once into a directory host archive; each
// input then replaces the data file or the metadata file (the first byte chooses which) and the
// whole storage is read: every item, its properties, blobs and children, references included.
// Reading either succeeds or raises a Common::Error; any other exception, a crash or a walk
// without end is a finding.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/text/buffer.h"
#include "plugin/places/archive_place.h"
#include "plugin/places/testing/directory_host_archive.h"
#include "plugin/storage/archive2/testing/storage_testing.h"

namespace {

using AppBackup::ItemUid;
using archive2_testing::DirectoryPlace;
using archive2_testing::OpenedStorage;

// The walk's own bounds: a crafted storage may hold a wide or deep tree that is not endless.
constexpr int kMaxDepth = 64;
constexpr int kMaxItems = 2000;
constexpr std::uint8_t kDataTag = 1;

const char* const kFiles[] = {"store.zrk", "store.zrk.meta"};

AppBackup::PropertyMapHolder Props(AppBackup::PropertyMap map) {
  return std::make_shared<AppBackup::PropertyMap>(std::move(map));
}

// The archive directory, the seed files' bytes and the host archive over the directory.
struct Fixture {
  std::string directory;
  std::vector<std::string> seeds;
  std::unique_ptr<session_testing::DirectoryHostArchive> host;
};

void WriteSeedBackups(const std::shared_ptr<AppBackup::ArchivePlace>& place) {
  {
    OpenedStorage storage(place, 1);
    std::unique_ptr<AppBackup::ItemWriter> root = storage.OpenRoot(nullptr);
    auto site = root->CreateChild(0, ItemUid{u"site", 1, 1000});
    site->WriteProperties(0, Props({{"BackupTime", std::uint64_t{1000}}}));
    for (const char16_t* name : {u"a", u"b"}) {
      auto item = site->CreateChild(0, ItemUid{name, 2, 1000});
      item->WriteProperties(0, Props({{"name", std::u16string(name)}, {"size", std::uint64_t{3}}}));
      AppBackup::BlobRecord blob{
          {kDataTag, 0},
          std::shared_ptr<AppBackup::Buffer>(CreateBufferOverBlob(
              archive2_testing::PatternBytes(300, name == std::u16string(u"a") ? 1 : 2)))};
      item->WriteBlob(blob);
      auto child = item->CreateChild(0, ItemUid{u"c", 3, 1000});
      child->WriteProperties(0, Props({{"flag", true}}));
      child->Close();
      item->Close();
    }
    site->Close();
    root->Close();
    storage.Save();
    storage.Close();
  }
  OpenedStorage storage(place, 1);
  std::unique_ptr<AppBackup::ItemWriter> root = storage.OpenRoot(nullptr);
  auto site = root->CreateChild(0, ItemUid{u"site", 1, 2000});
  site->WriteProperties(0, Props({{"BackupTime", std::uint64_t{2000}}}));
  site->AddChildReference(u"site/a");
  auto item = site->CreateChild(0, ItemUid{u"d", 2, 2000});
  AppBackup::BlobRecord blob{{kDataTag, 0},
                             std::shared_ptr<AppBackup::Buffer>(CreateBufferOverBlob({'h', 'i'}))};
  item->WriteBlob(blob);
  item->Close();
  site->Close();
  root->Close();
  storage.Save();
  storage.Close();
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
    char root[] = "/tmp/archive2_storage_fuzz.XXXXXX";
    made.directory = mkdtemp(root);
    const std::string temp = made.directory + "/app_temp";
    mkdir(temp.c_str(), 0700);
    setenv("APP_TEMP_DIR", temp.c_str(), 1);
    made.directory += "/archive";
    mkdir(made.directory.c_str(), 0700);
    made.host = std::make_unique<session_testing::DirectoryHostArchive>(made.directory);
    WriteSeedBackups(std::make_shared<DirectoryPlace>(*made.host));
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
    for (int reads = 0; reads < 64; ++reads) {
      const std::unique_ptr<AppBackup::Buffer> buffer = stream->Read(4096);
      if (buffer == nullptr || buffer->GetDataSize() == 0) break;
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
    OpenedStorage storage(std::make_shared<DirectoryPlace>(*fixture.host), 0);
    try {
      const AppBackup::ItemReaderPtr root = storage.Root();
      int visited = 0;
      if (root != nullptr) Walk(*root, 0, visited);
    } catch (const Common::Error&) {
    }
  } catch (const Common::Error&) {
  }
  return 0;
}
