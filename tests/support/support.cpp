/*
 * Gives tests temporary folders and environment variables that are undone by destructors, and
 * paths into the build tree.
 */
#include "support/support.hpp"

#include <cstdlib>
#include <stdexcept>

namespace vantrel_test {

TempDir::TempDir() {
  // mkdtemp overwrites the six X's in place, so it needs a writable string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "vantrel-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied, because changing the variable may invalidate the pointer.
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

std::filesystem::path built_program(const std::string& relative) {
  return std::filesystem::path(VANTREL_BINARY_DIR) / relative;
}

}  // namespace vantrel_test
