/*
 * Makes a uniquely named folder under the system's temporary path and deletes its tree on
 * destruction.
 */
#include "Fixtures/Model/ScratchDir.hpp"

#include <cstdlib>
#include <stdexcept>

namespace fixtures {

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velmora-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace fixtures
