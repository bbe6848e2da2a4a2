/*
 * Keeps a whole file system in one sorted map from normalised path to content, where an empty
 * optional means a directory. A directory does not hold its entries: they are the keys that begin
 * with its path, so listing and removing scan neighbouring keys. Paths given by callers are
 * normalised before a lookup, and failures come back as results whose text names the path. Nothing
 * here locks, so a caller that shares a tree between threads has to serialise access itself.
 */
#include "phone_sim/file_tree.hpp"

namespace phone_sim {

using vantrel_iphone_lib::fail;
using vantrel_iphone_lib::Result;

namespace {

// Expects a normalised path: "/a/b" gives "/a", while "/a" and "/" both give "/".
std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string child(const std::string& dir, std::string_view name) {
  return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
}

}  // namespace

FileTree::FileTree() {
  for (const char* dir : {"/", "/DCIM", "/DCIM/100APPLE", "/Downloads", "/Books", "/Documents"}) entries_[dir] = std::nullopt;
}

std::string FileTree::normalise(std::string_view path) {
  std::string out = "/";
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    auto end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    auto part = path.substr(i, end - i);
    if (!part.empty() && part != ".") {
      // ".." is resolved on the text alone and stops at the root, so "/a/../../b" becomes "/b"
      // whether or not "/a" exists.
      if (part == "..") {
        if (out != "/") out = parent_of(out);
      } else {
        if (out.back() != '/') out.push_back('/');
        out.append(part);
      }
    }
    i = end;
  }
  return out;
}

void FileTree::assign(const std::map<std::string, std::optional<std::string>>& entries) {
  entries_.clear();
  entries_["/"] = std::nullopt;
  for (const auto& [path, content] : entries) {
    auto target = normalise(path);
    // An entry for the root is skipped, so that content given for "/" can't turn it into a file.
    if (target == "/") continue;
    (void)mkdir(parent_of(target));
    entries_[target] = content;
  }
}

bool FileTree::is_dir(std::string_view path) const {
  auto it = entries_.find(normalise(path));
  return it != entries_.end() && !it->second;
}

bool FileTree::is_file(std::string_view path) const {
  auto it = entries_.find(normalise(path));
  return it != entries_.end() && it->second;
}

Result<std::vector<std::string>> FileTree::list(std::string_view path) const {
  auto dir = normalise(path);
  auto it = entries_.find(dir);
  if (it == entries_.end()) return fail("No such file or directory: " + dir);
  if (it->second) return fail("Not a directory: " + dir);
  std::vector<std::string> names;
  std::string prefix = dir == "/" ? "/" : dir + "/";
  for (auto e = entries_.upper_bound(dir); e != entries_.end() && e->first.starts_with(prefix); ++e) {
    auto rest = std::string_view(e->first).substr(prefix.size());
    // Deeper entries are left to their own directory: for "/DCIM", the key "/DCIM/100APPLE/x"
    // leaves "100APPLE/x", which still holds a slash.
    if (rest.empty() || rest.find('/') != std::string_view::npos) continue;
    names.push_back(std::string(rest) + (e->second ? "" : "/"));
  }
  return names;
}

Result<void> FileTree::mkdir(std::string_view path) {
  auto dir = normalise(path);
  std::vector<std::string> chain;
  // Collected from the deepest path up and then walked backwards, so "/a/b" creates "/a" before
  // "/a/b". For "/" the chain is empty and the call succeeds.
  for (auto p = dir; p != "/"; p = parent_of(p)) chain.push_back(p);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    auto found = entries_.find(*it);
    if (found == entries_.end())
      entries_[*it] = std::nullopt;
    else if (found->second)
      return fail("File exists: " + *it);
  }
  return {};
}

Result<void> FileTree::remove(std::string_view path) {
  auto target = normalise(path);
  if (target == "/") return fail("Permission denied: /");
  auto it = entries_.find(target);
  if (it == entries_.end()) return fail("No such file or directory: " + target);
  // The closing slash limits the erase to what lies inside: removing "/Books" takes "/Books/x" but
  // leaves "/Books2". For a file the scan finds nothing.
  std::string prefix = target + "/";
  entries_.erase(it);
  for (auto e = entries_.lower_bound(prefix); e != entries_.end() && e->first.starts_with(prefix);) e = entries_.erase(e);
  return {};
}

Result<std::string> FileTree::read(std::string_view path) const {
  auto target = normalise(path);
  auto it = entries_.find(target);
  if (it == entries_.end()) return fail("No such file or directory: " + target);
  if (!it->second) return fail("Is a directory: " + target);
  return *it->second;
}

Result<std::string> FileTree::write(std::string_view path, std::string data, std::string_view leaf) {
  auto target = normalise(path);
  if (is_dir(target)) {
    if (leaf.empty()) return fail("Is a directory: " + target);
    target = child(target, leaf);
    if (is_dir(target)) return fail("Is a directory: " + target);
  }
  if (target == "/") return fail("Is a directory: /");
  if (!is_dir(parent_of(target))) return fail("No such file or directory: " + parent_of(target));
  // Replaces the content of an existing file; the path returned includes `leaf` when that was
  // added.
  entries_[target] = std::move(data);
  return target;
}

}  // namespace phone_sim
