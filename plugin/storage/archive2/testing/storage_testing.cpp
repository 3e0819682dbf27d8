/*
 * Opens a storage for a test and keeps its reader, writer, link finder and resolver together. Root
 * opens the root reader on first use and gives it to the resolver; Save and Close drop the readers
 * before they call the writer. After that, the next Root opens a fresh reader. Helpers make
 * repeatable test bytes and read a blob whole.
 */
#include "plugin/storage/archive2/testing/storage_testing.h"

#include <cstdio>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/text/buffer.h"
#include "plugin/places/testing/test_places.h"
#include "plugin/storage/archive2/storage_opening.h"

namespace archive2_testing {
namespace {

// Cuts each UTF-16 unit to one char, so it suits ASCII names only.
std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

}  // namespace

// Keeps a reference to the host, which must outlive the place.
DirectoryPlace::DirectoryPlace(session_testing::DirectoryHostArchive& host)
    : ArchivePlaceDelegate(std::make_shared<session_testing::Layout2TestPlace>(host)),
      host_(host) {}

void DirectoryPlace::Rename(const std::u16string& from, const std::u16string& to) {
  if (std::rename(host_.PathOf(Narrow(from)).c_str(), host_.PathOf(Narrow(to)).c_str()) != 0) {
    throw InitError(Common::LineTag{1, "storage_testing", "Rename", 1}, 0x40011);
  }
}

// links is built from finder, which its default initializer has already made because it is
// declared first; that order must stay.
OpenedStorage::OpenedStorage(std::shared_ptr<AppBackup::ArchivePlace> place, std::uint32_t mode,
                             const AppBackup::ArchiveSessionOptions& options,
                             const std::u16string& name)
    : candidate(AppBackup::Archive2::OpenArchive2Storage(name, place, mode, options)),
      links(std::make_shared<AppBackup::LinkResolver>(finder,
                                                      std::weak_ptr<AppBackup::ItemReader>())) {}

OpenedStorage::~OpenedStorage() { DropReaders(); }

AppBackup::ItemReaderPtr OpenedStorage::Root() {
  // A flag, not a null test, because an empty storage has a null root that still counts as opened.
  // If opening throws, the flag stays clear and the next call tries again.
  if (!root_opened) {
    root = candidate.Reader->OpenRootReader(links);
    root_opened = true;
    links->SetRoot(root);
  }
  return root;
}

std::uint32_t OpenedStorage::OpenError() {
  try {
    Root();
    return 0;
  } catch (const Common::Error& error) {
    return error.GetCode();
  }
}

std::unique_ptr<AppBackup::ItemWriter> OpenedStorage::OpenRoot(
    AppBackup::PropertyMapHolder properties) {
  // Opens the existing root first, so the resolver has it before the new backup is written.
  Root();
  return candidate.Writer->OpenRoot(std::move(properties), links);
}

void OpenedStorage::DropReaders() {
  // Readers the finder keeps hold the resolver that holds the finder.
  finder->ClearItemReaderCache();
  root.reset();
  root_opened = false;
}

void OpenedStorage::Save() {
  DropReaders();
  candidate.Writer->Save();
}

bool OpenedStorage::Close() {
  DropReaders();
  return candidate.Writer->Close(0);
}

std::vector<std::uint8_t> PatternBytes(std::size_t size, std::uint64_t seed) {
  std::vector<std::uint8_t> bytes(size);
  // An xorshift generator: the seed alters only the starting state, so a shorter result is the
  // beginning of a longer one with the same seed.
  std::uint64_t state = 88172645463325252ull ^ (seed * 0x9E3779B97F4A7C15ull);
  for (std::size_t i = 0; i < size; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    bytes[i] = static_cast<std::uint8_t>(state >> 24);
  }
  return bytes;
}

std::vector<std::uint8_t> ReadBlobBytes(const AppBackup::ItemReader& item, std::uint8_t tag) {
  std::vector<std::uint8_t> bytes;
  std::unique_ptr<AppBackup::InputStream> stream = item.ReadBlob(tag);
  while (true) {
    // Asks for up to 1 MiB at a time. Short pieces are fine; only a null or empty buffer ends the
    // loop.
    std::unique_ptr<AppBackup::Buffer> buffer = stream->Read(1 << 20);
    if (buffer == nullptr || buffer->GetDataSize() == 0) break;
    const auto* data = static_cast<const std::uint8_t*>(buffer->GetData());
    bytes.insert(bytes.end(), data, data + buffer->GetDataSize());
  }
  return bytes;
}

}  // namespace archive2_testing
