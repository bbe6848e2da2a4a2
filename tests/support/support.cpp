#include "support/support.hpp"

#include <cstdlib>
#include <stdexcept>

namespace vantrel_test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vantrel-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path built_program(const std::string& relative) {
  return std::filesystem::path(VANTREL_BINARY_DIR) / relative;
}

}  // namespace vantrel_test
