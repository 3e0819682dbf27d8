// The archive side of bench/archive_sparse_compare.sh:
//   archive_sparse_bench_driver make DIR DATA_MIB ITEM_MIB
//       writes an archive (DIR/metadata, DIR/data) of DATA_MIB mebibytes in items of ITEM_MIB
//       under one slice, and lists in DIR/ranges ("offset length" a line) the data ranges of
//       every other item, those `save` invalidates
//   archive_sparse_bench_driver save DIR
//       continues the archive, invalidates every other item and saves with the sparse pass;
//       prints "save_seconds S" and the data file's allocated bytes before and after
// Exit status 0 on success.

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "plugin/archive/block/testing/archive_testing.h"
#include "plugin/archive/testing/empty_input_archive.h"
#include "plugin/archive/testing/engine_parts.h"
#include "plugin/archive/testing/new_archive.h"
#include "plugin/file/local/posix_dir.h"

namespace {

using ArchiveApi::ArchiveOptionsImpl;
using ArchiveApi::InputItem;
using ArchiveApi::ItemHandle;

constexpr uint64_t kSliceId = 1;
// Also the length of the reused buffer, so one write call stores exactly one mebibyte and `Make`
// can count its writes in MiB.
constexpr uint32_t kChunkBytes = 1 << 20;

// The two archive files opened through one directory object. `root` is declared first, so it is
// built before the files and destroyed after them. Either pointer may be null after construction,
// so callers check `ok()` before dereferencing them.
struct Files {
  explicit Files(const std::string& directory) : root(directory) {
    metadata.reset(root.OpenIO(u"metadata", true));
    data.reset(root.OpenIO(u"data", true));
  }
  bool ok() const { return metadata != nullptr && data != nullptr; }
  posix_dir root;
  std::unique_ptr<rio_file> metadata;
  std::unique_ptr<rio_file> data;
};

// `Make` and `Save` share this rule, so the ranges listed by the first are those of the items the
// second invalidates: ids 2, 4, 6 and so on.
bool Invalidated(uint64_t id) { return id % 2 == 0; }

// Space the file occupies on disk rather than its length, so a hole lowers it while the size stays
// put. `st_blocks` counts 512-byte units whatever the filesystem's block size: 2048 blocks are 1
// MiB. A failed stat gives 0.
uint64_t AllocatedBytes(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? static_cast<uint64_t>(status.st_blocks) * 512 : 0;
}

int Make(const std::string& directory, uint64_t data_mib, uint64_t item_mib) {
  // Creates each file or empties an old one, since the archive below is written from offset 0 of
  // both.
  for (const char* name : {"/metadata", "/data"}) std::ofstream(directory + name, std::ios::trunc);
  Files files(directory);
  if (!files.ok()) return 1;
  std::string chunk = archive_testing::RandomBytes(kChunkBytes, 1);
  {
    // The block destroys the output archive before the same files are opened for reading.
    archive_testing::EmptyInputArchive empty;
    ArchiveApi::OutputArchive archive(std::make_shared<ArchiveOptionsImpl>(), empty,
                                      *files.metadata, 0, *files.data, 0);
    ItemHandle root = archive.GetRootItem();
    ItemHandle slice = archive_testing::NewSlice(archive, *root);
    // Integer division drops a remainder: 10 MiB in items of 4 MiB makes 2 items, 8 MiB in all.
    for (uint64_t item_index = 0; item_index < data_mib / item_mib; ++item_index) {
      ItemHandle item = slice->CreateSubitem();
      for (uint64_t mib = 0; mib < item_mib; ++mib) {
        // Every mebibyte differs, as real data would.
        const uint64_t stamp = item_index * item_mib + mib;
        // Overwrites the first eight bytes and leaves the chunk's length alone. With 4 MiB items,
        // mebibyte 1 of item 3 is stamped 13.
        chunk.replace(0, sizeof(stamp), reinterpret_cast<const char*>(&stamp), sizeof(stamp));
        item->WriteNonResidentAttribute(2, chunk.data(), kChunkBytes);
      }
      item.Release();
    }
    slice.Release();
    archive_testing::ReleaseRoot(archive, root);
    archive.Save(true);
  }

  // The saved archive is read back because only its parts tell where each item's data landed in
  // the data file.
  ArchiveApi::RiFilesInputArchive input(files.metadata.get(), files.data.get(),
                                        std::make_shared<ArchiveOptionsImpl>());
  std::ofstream ranges(directory + "/ranges");
  std::shared_ptr<InputItem> root = input.GetItem(ArchiveApi::kItemIdRoot, ArchiveApi::kNoItemId);
  ArchiveApi::ChildPosition at;
  root->ResetChildPosition(at);
  if (!root->MoveNextChild(at)) return 1;
  std::shared_ptr<InputItem> slice = input.OpenChild(*root, at);
  // The position is reused: it pointed at the slice among the root's children and now restarts
  // over the slice's own.
  slice->ResetChildPosition(at);
  while (slice->MoveNextChild(at)) {
    std::shared_ptr<InputItem> item = input.OpenChild(*slice, at);
    if (!Invalidated(item->GetId())) continue;
    for (const ArchiveApi::NonresidentAttribute& attribute : item->GetNonresidentAttributes()) {
      // An attribute may be split into several parts, and each gets its own line.
      for (const ArchiveApi::NonresidentPart& part : attribute.parts) {
        ranges << part.begin->GetUnitOffset() << ' ' << ArchiveApi::GetPartSize(part) << '\n';
      }
    }
  }
  return 0;
}

int Save(const std::string& directory) {
  Files files(directory);
  if (!files.ok()) return 1;
  // Taken before the output archive exists, so nothing this run writes is counted.
  const uint64_t before = AllocatedBytes(directory + "/data");
  auto options = std::make_shared<ArchiveOptionsImpl>();
  options->SetSaveMode(1);
  ArchiveApi::RiFilesInputArchive input(files.metadata.get(), files.data.get(), options);
  // Declared before `output`, which keeps a pointer to it and is destroyed first.
  ArchiveApi::FileBlockSparser sparser;
  ArchiveApi::OutputArchive output(options, input, *files.metadata, 0, *files.data, 0, std::nullopt,
                                   ArchiveApi::DefaultOutputArchiveEnvironment(), &sparser);
  // The input archive consults the output's invalidation state from here on; the pointer is
  // cleared after the save because `output` is destroyed before `input`.
  input.SetExternalInvalidateSupp(&output.GetInvalidateSupp());
  // Starts past the slice and includes the last id: with 9 as the last, items 2, 4, 6 and 8 are
  // invalidated.
  for (uint64_t id = kSliceId + 1; id <= input.GetLastItemId(); ++id) {
    if (Invalidated(id)) output.GetInvalidateSupp().InvalidateItem(id);
  }
  // Only the save and the flush of the data file are timed, not opening or invalidating.
  const auto start = std::chrono::steady_clock::now();
  output.Save(true);
  files.data->Flush();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  input.SetExternalInvalidateSupp(nullptr);
  std::printf("save_seconds %.3f allocated_before %llu allocated_after %llu\n", took.count(),
              static_cast<unsigned long long>(before),
              static_cast<unsigned long long>(AllocatedBytes(directory + "/data")));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "make") {
      return Make(args[1], std::stoull(args[2]), std::stoull(args[3]));
    }
    if (args.size() == 2 && args[0] == "save") return Save(args[1]);
  } catch (const Common::Error& error) {
    std::fprintf(stderr, "failed: 0x%x\n", error.GetCode());
    return 1;
  }
  // Reached when the verb or its argument count does not match; status 2 sets this apart from a
  // failed run's 1.
  std::fprintf(stderr, "usage: %s make DIR DATA_MIB ITEM_MIB | save DIR\n", argv[0]);
  return 2;
}
