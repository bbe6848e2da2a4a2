#pragma once
// Helpers shared by the tests.

#include <filesystem>
#include <string>

namespace vantrel_test {

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Path of a program built by this project (phone-sim, updater, ...), in the build tree.
std::filesystem::path built_program(const std::string& relative);

}  // namespace vantrel_test
