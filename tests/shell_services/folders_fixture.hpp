/*
 * Builds real folders on disk and hands out their paths in two ways: to a test through the fields
 * and operator[], and to the services through the two lookups in `folders`. Both ways read the
 * same fields, so test and service agree on where a folder is. The lookups keep a pointer to this
 * object, so it must stay in place for as long as they are used.
 */
#pragma once
// A made-up set of the program's folders under one temporary folder, with a folder "outside"
// that is none of them.

#include <filesystem>
#include <map>

#include "shell/services/folders.hpp"
#include "support/support.hpp"

namespace vantrel_test {

struct FakeFolders {
  FakeFolders() {
    namespace s = vantrel_iphone_lib::shell::services;
    for (auto [dir, name] : {std::pair{s::BaseDir::Cache, "cache"}, {s::BaseDir::Data, "data"},
                             {s::BaseDir::Document, "documents"}, {s::BaseDir::Download, "downloads"},
                             {s::BaseDir::Resource, "resource"}, {s::BaseDir::Home, "home"}}) {
      paths[dir] = root.path() / name;
      std::filesystem::create_directories(paths[dir]);
    }
    data_dir = root.path() / "appdata" / "vantrel_iphone_x";
    outside = root.path() / "outside";
    std::filesystem::create_directories(data_dir);
    std::filesystem::create_directories(outside);
    folders.base = [this](s::BaseDir d) -> vantrel_iphone_lib::Result<std::filesystem::path> {
      auto it = paths.find(d);
      if (it == paths.end()) return vantrel_iphone_lib::fail("no such folder here");
      return it->second;
    };
    folders.data_directory = [this]() -> vantrel_iphone_lib::Result<std::filesystem::path> {
      return data_dir;
    };
  }
  // Indexing adds an empty path for an absent key, and `folders.base` would then find that entry
  // instead of failing.
  std::filesystem::path operator[](vantrel_iphone_lib::shell::services::BaseDir d) { return paths[d]; }

  TempDir root;
  std::map<vantrel_iphone_lib::shell::services::BaseDir, std::filesystem::path> paths;
  std::filesystem::path data_dir;
  std::filesystem::path outside;
  vantrel_iphone_lib::shell::services::Folders folders;
};

}  // namespace vantrel_test
