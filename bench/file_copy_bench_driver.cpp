// The file layer's side of bench/file_copy_compare.sh:
//   file_copy_bench_driver copy SOURCE TARGET   SimpleCopyFile with the callers' 64 KiB buffer
//   file_copy_bench_driver read SOURCE          a posix_file read loop, 64 KiB at a time
//   file_copy_bench_driver write TARGET MIB     a posix_file write loop of MIB mebibytes
// Paths are absolute. Exit status 0 on success.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "plugin/file/local/posix_dir.h"
#include "plugin/file/operations/file_utils.h"

namespace {

// Each byte becomes one char16_t with no UTF-8 decoding, so ASCII paths keep their meaning.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Pass the object that holds the error: the directory after a failed open or create, the file
// after a failed read or write. The returned 1 becomes the exit status.
int Fail(const char* what, const file_object& object) {
  std::fprintf(stderr, "%s failed: 0x%x\n", what, object.GetError().GetCode());
  return 1;
}

// Both files are owned here. The target, declared last, is destroyed before the source, also on
// the error paths.
int Copy(posix_dir& root, const std::string& source_path, const std::string& target_path) {
  std::unique_ptr<rio_file> source(root.OpenI(Wide(source_path).c_str(), false));
  if (source == nullptr) return Fail("open source", root);
  std::unique_ptr<rio_file> target(root.Create(Wide(target_path).c_str(), false, nullptr));
  if (target == nullptr) return Fail("create target", root);
  const Common::Error error = SimpleCopyFile(source.get(), target.get(), kCopyBufferBytes);
  if (error.HasError()) {
    std::fprintf(stderr, "copy failed: 0x%x\n", error.GetCode());
    return 1;
  }
  return 0;
}

int ReadLoop(posix_dir& root, const std::string& source_path) {
  std::unique_ptr<rio_file> source(root.OpenI(Wide(source_path).c_str(), false));
  if (source == nullptr) return Fail("open source", root);
  std::vector<char> buffer(kCopyBufferBytes);
  uint32_t done = 0;
  // A short read ends the loop, whether from end of file or an error; HasError tells them apart
  // below. A 130 KiB file gives 64, 64 and 2 KiB, while a 128 KiB file needs a third read that
  // returns nothing.
  do {
    source->Read(buffer.data(), kCopyBufferBytes, &done);
  } while (done == kCopyBufferBytes);
  return source->HasError() ? Fail("read", *source) : 0;
}

int WriteLoop(posix_dir& root, const std::string& target_path, long mebibytes) {
  std::unique_ptr<rio_file> target(root.Create(Wide(target_path).c_str(), false, nullptr));
  if (target == nullptr) return Fail("create target", root);
  const std::vector<char> buffer(kCopyBufferBytes, 'w');
  // One mebibyte is 16 chunks of 64 KiB, so MIB 100 gives 1600 writes.
  const long chunks = mebibytes * (1 << 20) / kCopyBufferBytes;
  uint32_t done = 0;
  for (long i = 0; i < chunks && !target->HasError(); ++i) {
    target->Write(buffer.data(), kCopyBufferBytes, &done);
    if (done != kCopyBufferBytes) break;
  }
  // A MIB of 0, or text that atol turns into 0, writes nothing, leaves done at 0 and so reports
  // failure.
  return target->HasError() || done != kCopyBufferBytes ? Fail("write", *target) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  posix_dir root("/");
  if (mode == "copy" && argc == 4) return Copy(root, argv[2], argv[3]);
  if (mode == "read" && argc == 3) return ReadLoop(root, argv[2]);
  if (mode == "write" && argc == 4) return WriteLoop(root, argv[2], std::atol(argv[3]));
  std::fprintf(stderr, "usage: %s copy SOURCE TARGET | read SOURCE | write TARGET MIB\n", argv[0]);
  return 2;
}
