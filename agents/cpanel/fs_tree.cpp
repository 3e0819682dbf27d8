/*
 * Builds a tree of file metadata down to a depth limit and writes it as JSON. Traverse fills the
 * root through ProcessEntry, then takes directories from a queue, attaches their entries as
 * children and queues the subdirectories still within the limit. MarshalJSON hands the finished
 * tree to WriteNode, which calls itself for nested items. A Size of -1, set by ProcessEntry, is
 * what tells WriteNode that a node is a directory.
 */
#include "agents/cpanel/fs_tree.h"

#include <cerrno>
#include <chrono>
#include <deque>

#include "agents/base/json_writer.h"
#include "agents/base/log.h"

namespace agent::cpanel {

using base::Error;

namespace {

// The last element of a path, trailing slashes ignored ("/" for the root itself).
std::string BaseName(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos || path.size() == 1) return path;
  return path.substr(slash + 1);
}

// A directory that already ends in a slash gets no second one, so "/" and "etc" give "/etc".
std::string JoinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

bool IsPermissionDenied(const Error& err) {
  const auto* e = base::As<base::Errno>(err);
  return e != nullptr && e->code == EACCES;
}

// Size decides the form, not Items: a root that is a link is written as a leaf even if Traverse
// has filled its Items.
void WriteNode(base::JsonWriter& w, const FSNode& node) {
  w.BeginObject();
  w.Key("g").Uint(node.Gid);
  if (node.Size == -1) {
    w.Key("i");
    if (node.Items) {
      w.List(*node.Items, WriteNode);
    } else {
      w.Null();
    }
  }
  if (!node.Link.empty()) w.Key("l").String(node.Link);
  w.Key("m").Int(node.ModTime);
  w.Key("n").String(node.Name);
  w.Key("p").Uint(node.Mode);
  if (node.Size != -1) w.Key("s").Int(node.Size);
  w.Key("u").Uint(node.Uid);
  w.EndObject();
}

}  // namespace

Error ProcessEntry(base::FileSystem& fs, FSNode& node) {
  auto info = fs.Lstat(node.PathToNode);
  if (!info) return info.error();
  node.Name = BaseName(node.PathToNode);
  // Rounds down rather than toward zero, so half a second before 1970 gives -1, not 0.
  node.ModTime = std::chrono::floor<std::chrono::seconds>(info->mtime.time_since_epoch()).count();
  node.Mode = info->mode;
  node.Uid = info->uid;
  node.Gid = info->gid;
  node.Size = info->IsDir() ? -1 : info->size;
  if (info->IsSymlink()) {
    auto target = fs.ReadLink(node.PathToNode);
    // Traverse treats not-exist from here like one from lstat: the entry is left out.
    if (!target) return target.error();
    node.Link = *target;
  }
  return {};
}

base::Result<FSNode> Traverse(const base::ContextPtr& ctx, base::FileSystem& fs,
                              const std::string& root_path, int level_limit) {
  FSNode root;
  root.PathToNode = root_path;
  root.Level = 0;
  if (auto err = ProcessEntry(fs, root)) return err;

  // Pointers stay valid: a node's children are all in place (reserved) before any of them is
  // listed, and listing a child never touches its siblings' vector.
  std::deque<FSNode*> work{&root};
  while (!work.empty()) {
    FSNode* node = work.front();
    work.pop_front();
    auto entries = fs.ReadDir(node->PathToNode);
    if (!entries) {
      // The root has no Items yet and ends up as null; a queued directory already holds its empty
      // list.
      if (IsPermissionDenied(entries.error())) continue;
      return entries.error();
    }
    if (!node->Items) node->Items.emplace();
    std::vector<FSNode>& children = *node->Items;
    children.reserve(entries->size());
    std::vector<FSNode*> subdirs;
    for (const base::FileInfo& entry : *entries) {
      if (auto err = ctx->Err()) return base::Wrap(err, "stop traversing");
      FSNode child;
      child.PathToNode = JoinPath(node->PathToNode, entry.name);
      child.Level = node->Level + 1;
      if (auto err = ProcessEntry(fs, child)) {
        if (base::Is(err, base::kNotExist)) {
          base::LogWarn("Entry deleted after ReadDir: {}\n", err.Message());
          continue;
        }
        return err;
      }
      // With a limit of 2, a directory at level 1 is listed and one at level 2 is not; the latter
      // keeps Items absent.
      const bool list_it = entry.IsDir() && child.Level < level_limit;
      // Queued directories show "i": [] even when they turn out unreadable.
      if (list_it) child.Items.emplace();
      children.push_back(std::move(child));
      if (list_it) subdirs.push_back(&children.back());
    }
    work.insert(work.end(), subdirs.begin(), subdirs.end());
  }
  return root;
}

std::string MarshalJSON(const FSNode& node) {
  base::JsonWriter w;
  WriteNode(w, node);
  return w.Take();
}

}  // namespace agent::cpanel
