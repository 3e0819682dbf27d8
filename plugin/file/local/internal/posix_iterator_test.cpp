/*
 * Runs the iterators over real entries in temporary directories and compares their answers with
 * what was put there. The tests cover both ways of finding an entry's type, the neutral values
 * after the end, link resolution, the single-path iterator, and identifiers used to reopen
 * entries.
 */
#include "plugin/file/local/internal/posix_iterator.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>

#include "plugin/file/local/internal/the_identifier.h"
#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/testing/file_testing.h"

namespace {

using file_testing::TempDir;
using file_testing::WriteFileBytes;

// Collects name and type until the iterator reports an error, which must be the end of the stream.
// Names are narrowed unit by unit, which is enough for the ASCII names used here.
std::map<std::string, uint32_t> ListTypes(posix_dir& directory, bool after_status) {
  std::map<std::string, uint32_t> types;
  std::unique_ptr<i_dir::iterator> it(directory.GetIterator());
  for (; !it->HasError(); it->Next()) {
    std::u16string name = it->GetName();
    // Reading the size sets `status_valid_`, which turns `GetType` from d_type to the lstat mode.
    if (after_status) it->GetSize();
    types[std::string(name.begin(), name.end())] = it->GetType();
  }
  EXPECT_EQ(it->GetError().GetCode(), kFileEndReached);
  return types;
}

TEST(PosixIterator, ListsEveryEntryWithItsType) {
  TempDir temp;
  WriteFileBytes(temp / "file", "12345");
  mkdir((temp / "dir").c_str(), 0755);
  symlink("file", (temp / "link").c_str());
  mkfifo((temp / "fifo").c_str(), 0644);
  // Only the exact names "." and ".." are skipped, so a longer name starting with two dots must be
  // listed.
  WriteFileBytes(temp / "..dots", "");
  const int socket_fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  const std::string socket_path = temp / "sock";
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
  // Binding is what creates the socket's entry in the directory.
  ASSERT_EQ(bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);

  const std::map<std::string, uint32_t> expected = {
      {"file", kEntryRegular}, {"dir", kEntryDirectory},  {"link", kEntrySymbolicLink},
      {"fifo", kEntryFifo},    {"..dots", kEntryRegular}, {"sock", kEntrySocket}};
  posix_dir directory(temp.path());
  EXPECT_EQ(ListTypes(directory, false), expected);  // from d_type
  EXPECT_EQ(ListTypes(directory, true), expected);   // from the status
  close(socket_fd);
}

TEST(PosixIterator, AnswersFromTheEntryStatus) {
  TempDir temp;
  WriteFileBytes(temp / "..hidden", "12345");
  // utimensat takes the access time first: -5 s plus 250 ms is -4750 ms, and the modification time
  // keeps its 999 ms.
  const timespec times[2] = {{-5, 250000000}, {1700000000, 999000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, (temp / "..hidden").c_str(), times, 0), 0);
  posix_dir directory(temp.path());
  std::unique_ptr<i_dir::iterator> it(directory.GetIterator());
  ASSERT_FALSE(it->HasError());
  EXPECT_EQ(std::u16string(it->GetName()), u"..hidden");
  EXPECT_TRUE(it->IsHidden());
  EXPECT_EQ(it->GetSize(), 5u);
  EXPECT_GE(it->GetAllocatedSize(), 0u);
  EXPECT_EQ(it->GetAccessTime(), -4750);
  EXPECT_EQ(it->GetModificationTime(), 1700000000999);
  EXPECT_EQ(it->GetUid(), static_cast<int32_t>(getuid()));
  EXPECT_EQ(it->GetUnixMode() & S_IFMT, S_IFREG);
  EXPECT_EQ(it->GetLinkCount(), 1u);
  struct stat status;
  ASSERT_EQ(stat((temp / "..hidden").c_str(), &status), 0);
  EXPECT_EQ(it->GetFileId(), status.st_ino);
  EXPECT_EQ(it->GetLinkTarget(), nullptr);
  // The file was the sole entry, so this step reaches the end; from there the size is 0 and the
  // entry counts as hidden.
  it->Next();
  EXPECT_EQ(it->GetError().GetCode(), kFileEndReached);
  EXPECT_EQ(it->GetSize(), 0u);
  EXPECT_TRUE(it->IsHidden());
}

TEST(PosixIterator, LinkTargetAndWhereTheLinkLeads) {
  TempDir temp;
  mkdir((temp / "d").c_str(), 0755);
  symlink("../x", (temp / "d/l").c_str());
  posix_dir directory(temp / "d");
  std::unique_ptr<i_dir::iterator> it(directory.GetIterator(u"l"));
  ASSERT_NE(it, nullptr);
  auto* local = dynamic_cast<posix_dir::stat_iterator*>(it.get());
  EXPECT_EQ(local->GetLinkPath(), temp / "d/l");
  EXPECT_EQ(std::u16string(it->GetLinkTarget()), u"../x");
  // ".." takes away "d", so "../x" seen from the link's directory becomes "x" in the temporary
  // directory. Nothing named "x" exists, so the path is worked out without needing the target.
  EXPECT_EQ(local->GetLinkPath(), temp / "x");
  // The answer must survive the move of the link path: a readlink on the moved path would fail.
  EXPECT_EQ(std::u16string(it->GetLinkTarget()), u"../x");
}

TEST(PosixIterator, SingleEntryIterator) {
  posix_dir::self_iterator root("/tmp/");
  EXPECT_EQ(std::u16string(root.GetName()), u"/");
  // The type has to be asked before `Next`, whose error would turn the answer into 0.
  EXPECT_EQ(root.GetType(), kEntryDirectory);
  root.Next();
  EXPECT_EQ(root.GetError().GetCode(), kFileNotSupported);

  posix_dir::self_iterator missing("/no/such/entry");
  // `DoStat` passes a read error as its code, yet the missing entry is reported as not found; the
  // name still works because it comes from the path.
  EXPECT_EQ(missing.GetError().GetCode(), kFileNotFound);
  EXPECT_EQ(std::u16string(missing.GetName()), u"entry");
}

TEST(PosixIterator, IdentifiersNameEntriesAndShareRecords) {
  TempDir temp;
  WriteFileBytes(temp / "a", "1");
  WriteFileBytes(temp / "b", "22");
  posix_dir directory(temp.path());
  std::unique_ptr<i_dir::iterator> it(directory.GetIterator());
  // The stream may deliver "a" and "b" in either order, so the checks below do not depend on which
  // comes first.
  std::unique_ptr<file_identifier> first(it->GetIdentifier());
  it->Next();
  std::unique_ptr<file_identifier> second(it->GetIdentifier());
  std::unique_ptr<file_identifier> clone(first->Clone());
  EXPECT_TRUE(static_cast<the_identifier*>(clone.get())
                  ->SharesRecordWith(*static_cast<the_identifier*>(first.get())));
  first.reset();  // the clone keeps the record
  EXPECT_EQ(directory.CompareIdentifiers(clone.get(), clone.get()), 0);
  EXPECT_NE(directory.CompareIdentifiers(clone.get(), second.get()), 0);
  EXPECT_EQ(directory.CompareIdentifiers(nullptr, second.get()), -1);

  std::unique_ptr<i_dir::iterator> by_id(directory.GetIterator(second.get()));
  ASSERT_NE(by_id, nullptr);
  std::unique_ptr<rio_file> file(directory.OpenI(second.get(), true));
  ASSERT_NE(file, nullptr);
  // The two files hold 1 and 2 bytes, so equal sizes show that both calls reached the same entry.
  EXPECT_EQ(file->GetSize(), by_id->GetSize());

  auto [reopened, resolved] = directory.ResolveSymLinks(second.get());
  std::unique_ptr<i_dir> reopened_owner(reopened);
  std::unique_ptr<file_identifier> resolved_owner(resolved);
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(directory.CompareIdentifiers(resolved, second.get()), 0);

  // Iterators and identifiers of another kind are refused.
  the_identifier foreign(u"a", nullptr, 0);
  // A file named "a" does exist, but this identifier carries no raw bytes, and the name alone does
  // not open it.
  EXPECT_EQ(directory.OpenI(&foreign, true), nullptr);
  EXPECT_EQ(directory.GetError().GetCode(), kFileOpenError);
}

// A null name and an empty one both have length zero, so without raw bytes both take the static
// record, whose name still reads as a terminated string.
TEST(PosixIterator, EmptyIdentifiersShareOneRecord) {
  the_identifier a(nullptr, nullptr, 0);
  the_identifier b(u"", nullptr, 0);
  EXPECT_TRUE(a.SharesRecordWith(b));
  EXPECT_EQ(std::u16string(a.GetName()), u"");
}

}  // namespace
