// A generated tree copied by Sync must equal the copy that real `rsync -a` makes of it: content,
// permission bits, owners and modification times (to the microsecond the engine keeps).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "agents/base/file_system.h"
#include "agents/fscopy/sync.h"
#include "agents/fscopy/testing/temp_tree.h"

namespace agent::fscopy {
namespace {

namespace fs = std::filesystem;

// Makes a random tree and then changes it, with every choice drawn from one seeded generator. The
// counter next_ runs across all directories, so generated names do not collide. Directories that
// still need their metadata collect in dirs_, so each Fill or Mutate must be followed by
// FinishDirs. Setting foreign owners and making device nodes takes root rights.
class TreeGenerator {
 public:
  explicit TreeGenerator(unsigned seed) : rng_(seed) {}

  // Fills one directory and recurses down to depth 4. The top level gets at least two
  // subdirectories, so the tree cannot shrink to a single directory.
  void Fill(const std::string& dir, int depth) {
    const int files = Pick(0, 8);
    for (int i = 0; i < files; ++i) MakeFile(dir + "/f" + std::to_string(next_++));
    if (Pick(0, 3) == 0) MakeLink(dir + "/l" + std::to_string(next_++));
    if (Pick(0, 15) == 0) MakeDevice(dir + "/c" + std::to_string(next_++));
    // The target may be in any directory filled so far. In this test Fill runs before Mutate
    // removes anything, so each path in files_ still exists here.
    if (!files_.empty() && Pick(0, 6) == 0) {
      const std::string target = files_[static_cast<std::size_t>(Pick(0, int(files_.size()) - 1))];
      testing::Check(::link(target.c_str(), (dir + "/h" + std::to_string(next_++)).c_str()) == 0,
                     "link");
    }
    if (depth < 4) {
      const int dirs = Pick(depth == 0 ? 2 : 0, 3);
      for (int i = 0; i < dirs; ++i) {
        const std::string sub = dir + "/d" + std::to_string(next_++);
        testing::Check(::mkdir(sub.c_str(), 0755) == 0, "mkdir");
        Fill(sub, depth + 1);
        // Only noted here, after the recursion, because each entry created inside would change the
        // modification time again.
        dirs_.push_back(sub);
      }
    }
  }

  // New dirs get their metadata last: filling them changed their times. Dirs made earlier keep
  // theirs (a change of a directory's metadata alone is not carried over).
  void FinishDirs() {
    static constexpr mode_t kDirModes[] = {0755, 0700, 0750, 0711, 0775, 0555};
    // Changing a child's mode, owner or times leaves its parent's modification time alone, so the
    // order among directories does not matter for the times.
    for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) {
      testing::Check(::chmod(it->c_str(), kDirModes[Pick(0, 5)]) == 0, "chmod");
      Own(*it);
      Touch(*it);
    }
    dirs_.clear();
  }

  // About one file in 21 is large, 100000 to 1500000 bytes; the others have 0 to 5000, so empty
  // files can occur. The mode is set by chmod because the umask would cut bits from a mode given
  // at creation. Touch comes after the write, which sets the modification time itself.
  void MakeFile(const std::string& path) {
    const int size = Pick(0, 20) == 0 ? Pick(100000, 1500000) : Pick(0, 5000);
    std::string data(static_cast<std::size_t>(size), '\0');
    for (char& ch : data) ch = static_cast<char>(rng_());
    testing::WriteFileAt(path, data);
    static constexpr mode_t kFileModes[] = {0644, 0600, 0755, 0700, 0640, 0444, 0777, 0604};
    testing::Check(::chmod(path.c_str(), kFileModes[Pick(0, 7)]) == 0, "chmod");
    Own(path);
    Touch(path);
    files_.push_back(path);
  }

  // The targets are a relative path, an absolute one, and a name in the same directory that may or
  // may not exist. Dangling links are therefore part of the tree and have to be copied as links.
  // No time is set, as link times are not compared.
  void MakeLink(const std::string& path) {
    const int kind = Pick(0, 2);
    const std::string target = kind == 0   ? "../elsewhere/x"
                               : kind == 1 ? "/nonexistent/target"
                                           : "f" + std::to_string(Pick(0, next_));
    testing::Check(::symlink(target.c_str(), path.c_str()) == 0, "symlink");
    Own(path);
  }

  void MakeDevice(const std::string& path) {
    testing::Check(::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, Pick(0, 1) == 0 ? 3 : 5)) == 0,
                   "mknod");
    // The umask applies to mknod as well, so the mode is set again explicitly.
    testing::Check(::chmod(path.c_str(), 0640) == 0, "chmod");
    Own(path);
    Touch(path);
  }

  // Changes of the kinds a restore meets: new, removed and rewritten files, kinds swapped.
  void Mutate(const std::string& root) {
    // The paths are gathered first, because changing a tree while an iterator walks it may skip or
    // repeat entries.
    std::vector<std::string> files;
    for (auto& e : fs::recursive_directory_iterator(root)) {
      // The test for links comes first because is_regular_file follows them.
      if (e.is_symlink() || !e.is_regular_file()) continue;
      files.push_back(e.path());
    }
    for (const std::string& f : files) {
      // Each file has one chance in ten for each of the four changes and stays as it is in the
      // other six.
      switch (Pick(0, 9)) {
        case 0:
          fs::remove(f);
          break;
        case 1:
          MakeFile(f + ".new");
          break;
        case 2:
          // Removing the name first gives the new file its own inode, so other hard links to the
          // old one keep their content.
          fs::remove(f);
          MakeFile(f);  // another size or time
          break;
        case 3:
          fs::remove(f);
          testing::Check(::mkdir(f.c_str(), 0755) == 0, "mkdir");
          MakeFile(f + "/inside");
          // Noted for FinishDirs, which gives it mode, owner and time once its content is in
          // place.
          dirs_.push_back(f);
          break;
        default:
          break;
      }
    }
    std::vector<std::string> dirs;
    for (auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_symlink() && e.is_directory()) dirs.push_back(e.path());
    }
    for (const std::string& d : dirs) {
      // An earlier turn of this loop may have replaced a parent by a file, and then the
      // directories listed below it are gone.
      if (Pick(0, 12) == 0 && fs::exists(d)) {
        std::erase_if(dirs_, [&](const std::string& n) { return n.starts_with(d); });
        fs::remove_all(d);
        MakeFile(d);
      }
    }
    // Directories the changes touched get times in another second than the copies' "now":
    // rsync takes times within the same second as equal and would not set them.
    const time_t recent = ::time(nullptr) - 60;
    for (auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_symlink() && e.is_directory() && testing::Lstat(e.path()).st_mtime >= recent) {
        Touch(e.path());
      }
    }
    // The iterator does not yield the root itself, so it is handled separately.
    if (testing::Lstat(root).st_mtime >= recent) Touch(root);
  }

 private:
  // Both bounds are included: Pick(0, 3) == 0 holds once in four draws, and an index needs size -
  // 1 as its upper bound.
  int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  void Own(const std::string& path) {
    const uid_t uid = Pick(0, 3) == 0 ? 0 : static_cast<uid_t>(Pick(1000, 1005));
    const gid_t gid = Pick(0, 3) == 0 ? 0 : static_cast<gid_t>(Pick(1000, 1005));
    testing::Check(::lchown(path.c_str(), uid, gid) == 0, "lchown");
  }
  // The full nanosecond range is used, so nearly all times have digits below the microsecond that
  // the engine drops.
  void Touch(const std::string& path) {
    testing::SetMtime(path, Pick(1000000000, 1700000000), Pick(0, 999999999));
  }

  std::mt19937 rng_;
  int next_ = 0;
  std::vector<std::string> files_;
  std::vector<std::string> dirs_;
};

// Everything both copies must agree on, per relative path.
std::map<std::string, std::string> Describe(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    // Relative paths serve as keys so that the two copies, which have different roots, can be
    // compared entry by entry.
    const std::string rel = it->path().lexically_relative(root).string();
    // Lstat describes a link itself and not its target, which may not exist.
    const struct stat st = testing::Lstat(it->path());
    std::string d = "uid=" + std::to_string(st.st_uid) + " gid=" + std::to_string(st.st_gid);
    if (!S_ISLNK(st.st_mode)) {
      // The engine keeps microseconds; link times are not carried over.
      d += " mode=" + std::to_string(st.st_mode) + " mtime=" + std::to_string(st.st_mtim.tv_sec) +
           "." + std::to_string(st.st_mtim.tv_nsec / 1000);
    }
    // A hash keeps the failure output short. Both sides are hashed in the same process, so the
    // values are comparable.
    if (S_ISREG(st.st_mode))
      d += " data=" + std::to_string(std::hash<std::string>{}(testing::ReadFileAt(it->path())));
    if (S_ISLNK(st.st_mode)) d += " link=" + fs::read_symlink(it->path()).string();
    if (S_ISCHR(st.st_mode)) d += " rdev=" + std::to_string(st.st_rdev);
    if (S_ISDIR(st.st_mode)) d += " dir";
    out[rel] = d;
  }
  return out;
}

void Rsync(const std::string& src, const std::string& dst) {
  // The slash after the source makes rsync copy its content and not the directory itself. The
  // --delete option removes what the source no longer has, which matters in the second round.
  const std::string cmd = "rsync -a --delete '" + src + "/' '" + dst + "/'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

TEST(SyncAgainstRsync, GeneratedTreeMatchesRsyncCopyBeforeAndAfterChanges) {
  if (std::system("rsync --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "rsync not installed";
  const unsigned seed = 20261216;
  SCOPED_TRACE("seed " + std::to_string(seed));
  testing::TempDir tmp;
  const std::string src = tmp / "src";
  const std::string ref = tmp / "ref";
  const std::string out = tmp / "out";
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  TreeGenerator gen(seed);
  gen.Fill(src, 0);
  gen.FinishDirs();

  base::OsFileSystem os_fs;
  Parameters p;
  p.Source = src + "/";
  p.Destination = out + "/";
  // The first round copies into destinations that do not exist yet. The second brings the changed
  // source onto the copies of the first, so it also covers deletions and entries that changed
  // their kind.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Rsync(src, ref);
    const base::Error err = Sync(base::Context::Background(), os_fs, p);
    ASSERT_FALSE(err) << err.Message();
    const auto want = Describe(ref);
    const auto got = Describe(out);
    // Keeps the comparison from passing on a nearly empty tree.
    ASSERT_GT(want.size(), 20u);
    // Missing, differing and extra entries are reported without stopping, so one run shows all
    // differences.
    for (const auto& [path, d] : want) {
      auto it = got.find(path);
      if (it == got.end()) {
        ADD_FAILURE() << "missing " << path;
        continue;
      }
      EXPECT_EQ(it->second, d) << path;
    }
    for (const auto& [path, d] : got) {
      if (!want.contains(path)) ADD_FAILURE() << "extra " << path;
    }
    gen.Mutate(src);
    gen.FinishDirs();
  }
}

}  // namespace
}  // namespace agent::fscopy
